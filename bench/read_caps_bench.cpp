// What the visor's reads of files that others write cost when the files are huge: the search of
// a dead node's 1 GiB error stream and a 1 GB node state file, each next to a whole-file read of
// the same stream. Besides the time, each reports the growth of the peak resident set over the
// resident set before the call (peak_rss_growth_MiB), from the kernel's high-water mark, which is
// reset before every call.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "abci_state.hpp"
#include "fu.hpp"
#include "health.hpp"
#include "qv_proc.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t k_gib = 1ULL << 30;
constexpr std::string_view k_marker = "CONFIGURATION ERROR";

// Runs `call` once per iteration and reports the largest growth of the peak over the resident
// set before the call, and the largest peak of the whole process; `bytes` is what one call
// reads (0: nothing to count).
template <class Call>
void measure(benchmark::State& state, std::uint64_t bytes, Call call) {
    long worst_kib = 0, peak_kib = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (!qv_proc::reset_peak_rss()) {
            state.SkipWithError("cannot reset the peak resident set (/proc/self/clear_refs)");
            return;
        }
        const long before = qv_proc::status_kib("VmRSS").value_or(0);
        state.ResumeTiming();
        call(state);
        state.PauseTiming();
        const long hwm = qv_proc::status_kib("VmHWM").value_or(0);
        worst_kib = std::max(worst_kib, hwm - before);
        peak_kib = std::max(peak_kib, hwm);
        state.ResumeTiming();
    }
    if (bytes != 0) state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["peak_rss_growth_MiB"] = static_cast<double>(worst_kib) / 1024.0;
    state.counters["peak_rss_MiB"] = static_cast<double>(peak_kib) / 1024.0;
}

// A 1 GiB file of holes with the marker in its last bytes: the search reads all of it.
const fs::path& stream_file() {
    static const qv_proc::Removed file{[] {
        fs::path p = fs::temp_directory_path() / fmt::format("qv_bench_stream_{}", ::getpid());
        std::ofstream(p, std::ios::binary).close();
        fs::resize_file(p, k_gib - k_marker.size());
        std::ofstream(p, std::ios::binary | std::ios::app) << k_marker;
        return p;
    }()};
    return file.path;
}

void BM_error_stream_search_1GiB(benchmark::State& state) {
    const std::string path = stream_file().string();
    measure(state, k_gib, [&](benchmark::State& s) {
        if (!net_utils::error_stream_has_config_error(path)) s.SkipWithError("marker not found");
    });
}

// The whole-file read the search replaces, for comparison.
void BM_error_stream_whole_read_1GiB(benchmark::State& state) {
    const std::string path = stream_file().string();
    measure(state, k_gib, [&](benchmark::State& s) {
        const std::string text = base::fu::read_file_to_string(path);
        if (text.find(k_marker) == std::string::npos) s.SkipWithError("marker not found");
        benchmark::DoNotOptimize(text.data());
    });
}

// A node state file of 1 GB (holes) where the node writes it, under a HOME of its own.
void make_state_file() {
    static const qv_proc::Removed home{[] {
        fs::path dir = fs::temp_directory_path() / fmt::format("qv_bench_home_{}", ::getpid());
        fs::create_directories(dir / "qv");
        ::setenv("HOME", dir.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): before any thread
        const std::string p = net_utils::data_fln("visor_abci_state");
        fs::create_directories(fs::path(p).parent_path());
        std::ofstream(p, std::ios::binary) << R"({"initial_height": 1, "height": 5, )";
        fs::resize_file(p, std::uintmax_t{1000} * 1000 * 1000);
        return dir;
    }()};
}

void BM_read_abci_state_1GB(benchmark::State& state) {
    make_state_file();
    // Refused before any byte is read: no throughput to report.
    measure(state, 0, [](benchmark::State& s) {
        if (net_utils::read_abci_state()) s.SkipWithError("a 1 GB state file was taken");
    });
}

BENCHMARK(BM_error_stream_search_1GiB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_error_stream_whole_read_1GiB)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_read_abci_state_1GB)->Unit(benchmark::kMicrosecond)->Iterations(1000);

}  // namespace

BENCHMARK_MAIN();
