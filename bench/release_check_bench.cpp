// The checks of a downloaded build on files of 16 MiB, 256 MiB and 1 GiB: SHA-256 throughput and
// peak resident memory of the streamed hash, next to a whole-file read for contrast, and of the
// Ed25519 verification over a mapped file. The files are written once per size in $TMPDIR (or
// /tmp) and removed at the end.
//
// Counters: peak_rss_MiB is the process's peak resident memory (VmHWM) during the benchmark's
// iterations, measured from a reset taken just before them; growth_MiB is that peak minus the
// resident memory at the reset.

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "io.hpp"
#include "qv_proc.hpp"
#include "release_check.hpp"

namespace {

const std::string k_dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    return fmt::format("{}/qv-release-bench-{}", tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp",
                       ::getpid());
}();

struct Fixture {
    std::string file;
    std::string key_path;
    std::string signature;
};
std::map<std::int64_t, Fixture> g_fixtures;

// The signing key, its public half in the files' directory; the key is freed and the directory
// removed at exit. Made after OpenSSL's own set-up, the key goes before OpenSSL's clean-up.
EVP_PKEY* signing_key() {
    static const qv_proc::Removed dir{k_dir};
    static const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{
        [] {
            ::mkdir(k_dir.c_str(), 0700);
            EVP_PKEY* made = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
            if (made == nullptr) std::abort();
            std::FILE* pub = std::fopen((k_dir + "/release.pub").c_str(), "we");
            if (pub == nullptr || PEM_write_PUBKEY(pub, made) != 1) std::abort();
            std::fclose(pub);
            return made;
        }(),
        &EVP_PKEY_free};
    return key.get();
}

// Starts a new peak (VmHWM) at the current resident size; that size in KiB.
long reset_peak() {
    qv_proc::reset_peak_rss();
    return qv_proc::status_kib("VmRSS").value_or(-1);
}

void report_peak(benchmark::State& state, long rss_at_reset) {
    const long peak = qv_proc::status_kib("VmHWM").value_or(-1);
    state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
    state.counters["growth_MiB"] = static_cast<double>(peak - rss_at_reset) / 1024.0;
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Written with a fixed buffer, so that making the file raises no peak of its own.
void write_patterned(const std::string& path, std::int64_t size) {
    std::FILE* out = std::fopen(path.c_str(), "wbe");
    if (out == nullptr) std::abort();
    std::vector<unsigned char> buf(1 << 20);
    for (std::int64_t done = 0; done < size;) {
        for (std::size_t i = 0; i < buf.size(); ++i) {
            buf[i] = static_cast<unsigned char>((done + i) * 131 + (done + i) / 7);
        }
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), size - done));
        if (std::fwrite(buf.data(), 1, n, out) != n) std::abort();
        done += static_cast<std::int64_t>(n);
    }
    if (std::fclose(out) != 0) std::abort();
}

std::string sign_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) std::abort();
    void* data =
        ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (data == MAP_FAILED) std::abort();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::string sig(64, '\0');
    std::size_t sig_size = sig.size();
    if (EVP_DigestSignInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, signing_key(), nullptr) !=
            1 ||
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &sig_size,
                       static_cast<const unsigned char*>(data),
                       static_cast<std::size_t>(st.st_size)) != 1) {
        std::abort();
    }
    EVP_MD_CTX_free(ctx);
    ::munmap(data, static_cast<std::size_t>(st.st_size));
    return sig;
}

const Fixture& fixture(std::int64_t size) {
    auto it = g_fixtures.find(size);
    if (it != g_fixtures.end()) return it->second;
    signing_key();
    Fixture f;
    f.file = fmt::format("{}/build-{}", k_dir, size);
    f.key_path = k_dir + "/release.pub";
    write_patterned(f.file, size);
    f.signature = sign_file(f.file);
    return g_fixtures.emplace(size, std::move(f)).first->second;
}

void BM_sha256_file(benchmark::State& state) {
    const Fixture& f = fixture(state.range(0));
    const long at_reset = reset_peak();
    for (auto _ : state) {
        auto digest = base::sha256_file(f.file);
        if (!digest) state.SkipWithError(digest.error().msg.c_str());
        benchmark::DoNotOptimize(digest);
    }
    report_peak(state, at_reset);
}

// For contrast: the same digest over the file read whole into memory.
void BM_sha256_whole_read(benchmark::State& state) {
    const Fixture& f = fixture(state.range(0));
    const long at_reset = reset_peak();
    for (auto _ : state) {
        auto bytes = base::read_regular_file(f.file, static_cast<std::size_t>(state.range(0)));
        if (!bytes) state.SkipWithError(bytes.error().msg.c_str());
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int md_size = 0;
        EVP_Digest(bytes->data(), bytes->size(), md, &md_size, EVP_sha256(), nullptr);
        benchmark::DoNotOptimize(md);
    }
    report_peak(state, at_reset);
}

void BM_verify_signature(benchmark::State& state) {
    const Fixture& f = fixture(state.range(0));
    auto key = base::load_release_key(f.key_path);
    if (!key) {
        state.SkipWithError(key.error().msg.c_str());
        return;
    }
    const long at_reset = reset_peak();
    for (auto _ : state) {
        auto verified = base::verify_release_signature(*key, f.file, f.signature);
        if (!verified) state.SkipWithError(verified.error().msg.c_str());
    }
    report_peak(state, at_reset);
    state.counters["rss_anon_after_MiB"] =
        static_cast<double>(qv_proc::status_kib("RssAnon").value_or(-1)) / 1024.0;
}

constexpr std::int64_t k_mib = 1 << 20;

BENCHMARK(BM_sha256_file)
    ->Arg(16 * k_mib)
    ->Arg(256 * k_mib)
    ->Arg(1024 * k_mib)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sha256_whole_read)
    ->Arg(16 * k_mib)
    ->Arg(256 * k_mib)
    ->Arg(1024 * k_mib)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_verify_signature)
    ->Arg(16 * k_mib)
    ->Arg(256 * k_mib)
    ->Arg(1024 * k_mib)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
