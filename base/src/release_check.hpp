#pragma once
// Checks of a downloaded node build against what the binary server publishes beside it: the
// SHA-256 checksum (what `sha256sum` writes) and an Ed25519 signature of the build's bytes.
// Every error text is one line; the caller adds which build it was about.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "failure.hpp"

// OpenSSL's key type, kept out of the header.
struct evp_pkey_st;

namespace base {

inline constexpr std::string_view k_require_checksum_env = "QV_VISOR_REQUIRE_CHECKSUM";
inline constexpr std::string_view k_release_key_env = "QV_VISOR_RELEASE_KEY";

// Most bytes read of a published checksum or signature: both are a line or 64 bytes, so more
// is not one of them.
inline constexpr std::size_t k_published_body_cap = 1024;
inline constexpr std::size_t k_ed25519_signature_size = 64;

// Lower-case hex SHA-256 of a regular file's bytes, read in fixed-size chunks.
Result<std::string> sha256_file(const std::string& path);

// The digest of one line as `sha256sum` writes it ("<64 hex>", optionally white space and a
// file name, upper or lower case), in lower case.
Result<std::string> parse_sha256sum(std::string_view body);

struct PkeyFree {
    void operator()(evp_pkey_st* key) const;
};

// An Ed25519 public key and the file it came from (named in error texts).
struct ReleaseKey {
    std::string path;
    std::unique_ptr<evp_pkey_st, PkeyFree> key;
};

// The Ed25519 public key of a PEM file ("-----BEGIN PUBLIC KEY-----").
Result<ReleaseKey> load_release_key(const std::string& pem_path);

// Whether `signature` (raw, 64 bytes) is `key`'s Ed25519 signature of the file's bytes.
Result<void> verify_release_signature(const ReleaseKey& key, const std::string& file,
                                      std::string_view signature);

struct ReleasePolicy {
    // A build without a published checksum is refused.
    bool require_checksum = false;
    // A build must carry a signature by the key in this PEM file.
    std::optional<std::string> key_path;
    bool operator==(const ReleasePolicy&) const = default;
};

// The policy from the two settings' values (nullptr: not set). The requirement is "1" or "0"
// (unset or empty: "0"); an empty key path is no key.
Result<ReleasePolicy> release_policy_of(const char* require_checksum, const char* release_key);

// Checks a downloaded build: `sha256_body` is the published checksum file's body, nothing when
// the server publishes none; `signature` the published signature's bytes, nothing likewise.
// The key is loaded from the policy's file at each call, so a replaced key file takes effect
// at the next download.
Result<void> check_release(const std::string& file, const std::optional<std::string>& sha256_body,
                           const std::optional<std::string>& signature,
                           const ReleasePolicy& policy);

}  // namespace base
