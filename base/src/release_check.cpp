#include "release_check.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "io.hpp"
#include "metrics.hpp"

namespace base {

namespace {

// Large enough that the per-call cost vanishes next to the hashing, small enough to stay
// well out of sight in the visor's footprint.
constexpr std::size_t k_hash_chunk = std::size_t{256} * 1024;
// A PEM public key is a few hundred bytes; a certificate chain would still fit.
constexpr std::size_t k_key_file_cap = std::size_t{64} * 1024;
// Outside bytes quoted in an error text.
constexpr std::size_t k_quote_cap = 200;

constexpr std::string_view k_whitespace = " \t\r\n\v\f";

struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

// OpenSSL's reason for the last failure; the thread's error queue is emptied either way, so that
// nothing stale reaches a later TLS call on this thread.
std::string openssl_error() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown OpenSSL error";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

std::string quoted(std::string_view bytes) {
    if (bytes.size() <= k_quote_cap) return fmt::format("{:?}", bytes);
    return fmt::format("{:?} [...]", bytes.substr(0, k_quote_cap));
}

std::string to_hex(const unsigned char* bytes, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xf];
    }
    return out;
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A read-only mapping of a whole file, unmapped on scope exit.
class Mapping {
  public:
    Mapping(void* addr, std::size_t size) : addr_(addr), size_(size) {}
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping() {
        if (addr_ != nullptr) ::munmap(addr_, size_);
    }
    const unsigned char* data() const { return static_cast<const unsigned char*>(addr_); }

  private:
    void* addr_;
    std::size_t size_;
};

std::string key_error(std::string_view what) {
    return fmt::format("release key ({}) unusable: {}", k_release_key_env, what);
}

}  // namespace

void PkeyFree::operator()(evp_pkey_st* key) const {
    EVP_PKEY_free(key);
}

Result<std::string> sha256_file(const std::string& path) {
    auto file = open_regular(path);
    if (!file) return std::unexpected(file.error());
    // Read-ahead tuned for one pass from start to end.
    ::posix_fadvise(file->fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex2(ctx.get(), EVP_sha256(), nullptr) != 1) {
        return err(fmt::format("cannot hash {}: {}", path, openssl_error()));
    }
    std::vector<unsigned char> chunk(k_hash_chunk);
    for (;;) {
        const ssize_t n = ::read(file->fd.get(), chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return err(fmt::format("cannot read {}: {}", path, os_error(errno)));
        if (n == 0) break;
        if (EVP_DigestUpdate(ctx.get(), chunk.data(), static_cast<std::size_t>(n)) != 1) {
            return err(fmt::format("cannot hash {}: {}", path, openssl_error()));
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &digest_size) != 1) {
        return err(fmt::format("cannot hash {}: {}", path, openssl_error()));
    }
    return to_hex(digest, digest_size);
}

Result<std::string> parse_sha256sum(std::string_view body) {
    if (body.size() > k_published_body_cap) {
        return err(
            fmt::format("published checksum is {} bytes, more than a sha256sum line", body.size()));
    }
    std::string_view line = body;
    const std::size_t first = line.find_first_not_of(k_whitespace);
    line = first == std::string_view::npos ? std::string_view{} : line.substr(first);
    line = line.substr(0, line.find_last_not_of(k_whitespace) + 1);

    constexpr std::size_t digits = 64;
    const bool well_formed =
        line.size() >= digits && std::all_of(line.begin(), line.begin() + digits, is_hex) &&
        // After the digits: nothing, or white space and a file name on the same line.
        (line.size() == digits || (k_whitespace.find(line[digits]) != std::string_view::npos &&
                                   line.find('\n', digits) == std::string_view::npos));
    if (!well_formed) {
        return err(fmt::format(
            "published checksum is not a sha256sum line (64 hex digits, optionally white space "
            "and a file name): {}",
            quoted(body)));
    }
    std::string hex(line.substr(0, digits));
    for (char& c : hex) c = static_cast<char>(c | 0x20);
    return hex;
}

Result<ReleaseKey> load_release_key(const std::string& pem_path) {
    auto pem = read_regular_file(pem_path, k_key_file_cap);
    if (!pem) return err(key_error(pem.error().msg));
    // The file's content is never quoted: it may be a private key put here by mistake.
    if (pem->find("PRIVATE KEY-----") != std::string::npos) {
        return err(key_error(fmt::format(
            "{} holds a private key; give its public key (openssl pkey -pubout)", pem_path)));
    }
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
    if (!bio) return err(key_error(openssl_error()));
    std::unique_ptr<evp_pkey_st, PkeyFree> key(
        PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key) {
        ERR_clear_error();
        return err(key_error(fmt::format("{} holds no PEM public key", pem_path)));
    }
    if (EVP_PKEY_is_a(key.get(), "ED25519") != 1) {
        const char* type = EVP_PKEY_get0_type_name(key.get());
        return err(key_error(fmt::format("{} holds a key of type {}, not Ed25519", pem_path,
                                         type != nullptr ? type : "non-Ed25519")));
    }
    return ReleaseKey{pem_path, std::move(key)};
}

// Pure Ed25519 has no streaming form in OpenSSL: the message is hashed together with the
// signature's first half and the key, and EVP_DigestVerifyUpdate refuses Ed25519 keys; the
// pre-hashed variant (Ed25519ph) is a different signature that `openssl pkeyutl -rawin` does
// not make. So the one-shot EVP_DigestVerify needs the whole file as one buffer. It is given a
// read-only mapping, not a heap copy: the pages are the page cache's own, clean and file-backed,
// which the kernel may drop under pressure and read back, so the visor's anonymous memory does
// not grow with the build's size; the mapped pages count as resident only while the check runs.
// The file is the visor's own finished download, so nothing truncates it under the mapping.
Result<void> verify_release_signature(const ReleaseKey& key, const std::string& file,
                                      std::string_view signature) {
    if (signature.size() != k_ed25519_signature_size) {
        return err(fmt::format("published signature is {} bytes, an Ed25519 signature is {}",
                               signature.size(), k_ed25519_signature_size));
    }
    auto opened = open_regular(file);
    if (!opened) return std::unexpected(opened.error());

    static const unsigned char empty = 0;
    const unsigned char* data = &empty;
    std::unique_ptr<Mapping> mapping;
    if (opened->size > 0) {
        void* addr = ::mmap(nullptr, opened->size, PROT_READ, MAP_PRIVATE, opened->fd.get(), 0);
        if (addr == MAP_FAILED) {
            return err(fmt::format("cannot map {}: {}", file, os_error(errno)));
        }
        mapping = std::make_unique<Mapping>(addr, opened->size);
        ::madvise(addr, opened->size, MADV_SEQUENTIAL);
        data = mapping->data();
    }

    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr,
                                        key.key.get(), nullptr) != 1) {
        return err(fmt::format("cannot verify {}: {}", file, openssl_error()));
    }
    const int rc =
        EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                         signature.size(), data, opened->size);
    if (rc == 1) return {};
    ERR_clear_error();
    return err(
        fmt::format("published signature does not verify with the release key {}", key.path));
}

Result<ReleasePolicy> release_policy_of(const char* require_checksum, const char* release_key) {
    ReleasePolicy policy;
    const std::string_view require = require_checksum != nullptr ? require_checksum : "";
    if (require == "1") {
        policy.require_checksum = true;
    } else if (!require.empty() && require != "0") {
        return err(fmt::format("{} is {}; it takes 1 (require a checksum) or 0",
                               k_require_checksum_env, quoted(require)));
    }
    if (release_key != nullptr && release_key[0] != '\0') policy.key_path = release_key;
    return policy;
}

namespace {

Result<void> check_checksum(const std::string& file, const std::optional<std::string>& sha256_body,
                            const ReleasePolicy& policy) {
    if (sha256_body) {
        auto published = parse_sha256sum(*sha256_body);
        if (!published) return std::unexpected(published.error());
        auto actual = sha256_file(file);
        if (!actual) return std::unexpected(actual.error());
        if (*published != *actual) {
            return err(
                fmt::format("checksum mismatch: published sha256 {}, downloaded file sha256 {}",
                            *published, *actual));
        }
    } else if (policy.require_checksum) {
        return err(
            fmt::format("no checksum published, and {}=1 requires one", k_require_checksum_env));
    }
    return {};
}

Result<void> check_signature(const std::string& file, const std::optional<std::string>& signature,
                             const ReleasePolicy& policy) {
    if (!policy.key_path) return {};
    auto key = load_release_key(*policy.key_path);
    if (!key) return std::unexpected(key.error());
    if (!signature) {
        return err(fmt::format("no signature published, and {} requires one", k_release_key_env));
    }
    return verify_release_signature(*key, file, *signature);
}

}  // namespace

Result<void> check_release(const std::string& file, const std::optional<std::string>& sha256_body,
                           const std::optional<std::string>& signature,
                           const ReleasePolicy& policy) {
    // The fleet's figures say which of the two checks refused the build.
    auto checked = check_checksum(file, sha256_body, policy);
    if (!checked) {
        metrics::update_failed(metrics::UpdateFailure::Checksum);
        return checked;
    }
    checked = check_signature(file, signature, policy);
    if (!checked) metrics::update_failed(metrics::UpdateFailure::Signature);
    return checked;
}

}  // namespace base
