/*
 * Checks the release checks on a downloaded build. sha256_file is compared with the sha256sum
 * command, parse_sha256sum with the formats it accepts, and read_regular_file with its size cap.
 * load_release_key must accept only an Ed25519 public key, and verify_release_signature must check
 * a raw signature over a file's bytes. check_release is run under each ReleasePolicy, with the
 * failure counts it leaves in the metrics, and release_policy_of is fed the two settings. Keys and
 * signatures come from the openssl command line, in a temporary directory whose name holds spaces.
 */
#include "release_check.hpp"

#include "io.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metrics.hpp"
#include "qv_proc.hpp"
#include "qv_test.hpp"

namespace fs = std::filesystem;
using qv_proc::run_to_end;
using qv_test::expect_outcome;
using qv_test::put;
using qv_test::slurp;
using testing::HasSubstr;

namespace {

class ReleaseCheck : public testing::Test {
  protected:
    std::string path(std::string_view name) const { return (dir_ / name).string(); }

    std::string file_with(std::string_view name, std::string_view content) {
        std::string p = path(name);
        put(p, content);
        return p;
    }

    // Bytes that differ at every offset within a chunk, so a skipped or repeated chunk shows.
    std::string patterned_file(std::string_view name, std::size_t size) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
        return file_with(name, bytes);
    }

    // A sparse file of `size` bytes whose last bytes are `tail`.
    std::string sparse_file(std::string_view name, std::size_t size, std::string_view tail) {
        std::string p = path(name);
        { std::ofstream out(p, std::ios::binary); }
        fs::resize_file(p, size - tail.size());
        std::ofstream out(p, std::ios::binary | std::ios::app);
        out << tail;
        return p;
    }

    // What `sha256sum` writes for the file.
    std::string sha256sum_of(const std::string& file) {
        const fs::path out = dir_ / "sha256sum.out";
        // The whole line, file name included, which parse_sha256sum accepts.
        EXPECT_EQ(run_to_end({"sha256sum", file}, out.c_str()), 0);
        return slurp(out);
    }

    // An Ed25519 key pair made by the openssl command line; the public key's PEM path.
    std::string make_key(std::string_view name, std::string_view algorithm = "ed25519") {
        const std::string priv = path(std::string(name) + ".key");
        std::string pub = path(std::string(name) + ".pub");
        std::vector<std::string> gen = {"openssl", "genpkey", "-algorithm", std::string(algorithm),
                                        "-out",    priv};
        // EC needs a named curve; other algorithms need only their name.
        if (algorithm == "EC") {
            gen = {"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                   "-out",    priv};
        }
        EXPECT_EQ(run_to_end(gen), 0);
        EXPECT_EQ(run_to_end({"openssl", "pkey", "-in", priv, "-pubout", "-out", pub}), 0);
        return pub;
    }

    // The raw signature by the key pair `name` of the file's bytes, as a release is signed.
    std::string sign(std::string_view name, const std::string& file) {
        const std::string sig =
            path(std::string(name) + "-" + fs::path(file).filename().string() + ".sig");
        // -rawin signs the file's own bytes, not a digest handed in.
        EXPECT_EQ(run_to_end({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey",
                              path(std::string(name) + ".key"), "-in", file, "-out", sig}),
                  0);
        return slurp(sig);
    }

    // Signs `message` with the PEM private key `name`.key through the library; the empty digest
    // name fits Ed25519, which takes no separate digest, and the signature is always 64 bytes.
    std::string sign_in_process(std::string_view name, std::string_view message) {
        const std::string pem = slurp(path(std::string(name) + ".key"));
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        std::string sig(64, '\0');
        std::size_t sig_size = sig.size();
        const bool ok =
            key != nullptr &&
            EVP_DigestSignInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, key, nullptr) == 1 &&
            EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &sig_size,
                           reinterpret_cast<const unsigned char*>(message.data()),
                           message.size()) == 1;
        EVP_MD_CTX_free(ctx);
        EVP_PKEY_free(key);
        EXPECT_TRUE(ok);
        EXPECT_EQ(sig_size, 64u);
        return sig;
    }

    const qv_test::TempDir tmp_{"qv release XXXXXX"};
    const fs::path dir_ = tmp_.path();
};

// The digests the tests expect for an empty file and for the three bytes "abc".
constexpr std::string_view k_empty_sha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view k_abc_sha256 =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

}  // namespace

TEST_F(ReleaseCheck, HashesLikeSha256sumAcrossChunkBoundaries) {
    EXPECT_EQ(base::sha256_file(file_with("empty", "")).value(), k_empty_sha256);
    EXPECT_EQ(base::sha256_file(file_with("abc", "abc")).value(), k_abc_sha256);

    // Sizes just below, at and just above 262144 bytes, and past three multiples of it, so that
    // every such boundary is crossed.
    for (const std::size_t size :
         {std::size_t{1}, std::size_t{65535}, std::size_t{262143}, std::size_t{262144},
          std::size_t{262145}, std::size_t{3 * 262144 + 17}}) {
        const std::string file = patterned_file(fmt::format("f{}", size), size);
        const auto expected = base::parse_sha256sum(sha256sum_of(file));
        ASSERT_TRUE(expected.has_value()) << expected.error().msg;
        const auto got = base::sha256_file(file);
        ASSERT_TRUE(got.has_value()) << got.error().msg;
        EXPECT_EQ(*got, *expected) << "size " << size;
    }
}

TEST_F(ReleaseCheck, HashesALargeFileInBoundedMemory) {
    // 64 MiB, almost all of it a hole, so the file costs little disk.
    constexpr std::size_t size = 64 << 20;
    const std::string file = sparse_file("large", size, "end of build");
    const auto expected = base::parse_sha256sum(sha256sum_of(file));
    ASSERT_TRUE(expected.has_value()) << expected.error().msg;

    // VmHWM is the peak resident size in KiB; resetting it first makes the difference below show
    // only what sha256_file added.
    if (!qv_proc::reset_peak_rss()) GTEST_SKIP() << "/proc/self/clear_refs not writable";
    const long before = qv_proc::status_kib("VmHWM").value_or(-1);
    const auto got = base::sha256_file(file);
    const long after = qv_proc::status_kib("VmHWM").value_or(-1);
    ASSERT_TRUE(got.has_value()) << got.error().msg;
    EXPECT_EQ(*got, *expected);
    // A whole-file read would add 64 MiB; the chunked one adds its buffer.
    EXPECT_LT(after - before, 8 * 1024)
        << "peak RSS grew from " << before << " KiB to " << after << " KiB";
}

TEST_F(ReleaseCheck, RefusesWhatIsNotAReadableRegularFile) {
    fs::create_directory(dir_ / "a dir");
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    struct Case {
        std::string path;
        std::string error;
    };
    const std::vector<Case> cases = {
        {path("missing"),
         "cannot open " + path("missing") + ": No such file or directory (os error 2)"},
        {path("a dir"), path("a dir") + " is not a regular file"},
        // Opened without waiting for a writer that never comes.
        {path("fifo"), path("fifo") + " is not a regular file"},
    };
    for (const auto& c : cases) {
        expect_outcome(base::sha256_file(c.path), c.error, c.path);
        expect_outcome(base::read_regular_file(c.path, 100), c.error, c.path);
    }
}

// Digits may be upper case but come back lower case; blank lines around the one line are allowed.
// The name needs white space before it, only one line is taken, escaped names and the BSD tag form
// are refused, and so is a body over k_published_body_cap.
TEST(ReleaseCheckParse, ReadsWhatSha256sumWritesAndNothingElse) {
    const std::string lower(k_abc_sha256);
    std::string upper = lower;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string body;
        bool ok;
    };
    const std::vector<Case> cases = {
        {lower, true},
        {upper, true},
        {lower + "\n", true},
        {lower + "  qv-node\n", true},
        {lower + " *qv-node\n", true},
        {lower + "\tqv node with spaces\r\n", true},
        {"\n  " + lower + "  qv-node\n\n", true},
        {"", false},
        {"\n", false},
        {lower.substr(1), false},                              // 63 digits
        {lower + "0", false},                                  // 65 digits
        {lower.substr(0, 63) + "g", false},                    // not hex
        {lower + "qv-node", false},                            // no space before the name
        {lower + "  qv-node\n" + lower + "  other\n", false},  // two lines
        {"\\" + lower + "  qv\\nnode\n", false},               // sha256sum's escaped-name form
        {"SHA256 (qv-node) = " + lower + "\n", false},         // the BSD tag form
        {"<html>404 Not Found</html>", false},
        {lower + "  " + std::string(base::k_published_body_cap, 'x'), false},
    };
    for (const auto& c : cases) {
        const auto parsed = base::parse_sha256sum(c.body);
        ASSERT_EQ(parsed.has_value(), c.ok) << testing::PrintToString(c.body);
        if (c.ok) {
            EXPECT_EQ(*parsed, lower);
        } else {
            EXPECT_THAT(parsed.error().msg, HasSubstr("published checksum is "));
            // Even for a body of k_published_body_cap bytes, the error stays on one line and
            // within 400 characters.
            EXPECT_EQ(parsed.error().msg.find('\n'), std::string::npos) << parsed.error().msg;
            EXPECT_LE(parsed.error().msg.size(), 400u);
        }
    }
    // The quoted body shows the newline as the two characters \n.
    EXPECT_EQ(base::parse_sha256sum("abc\nxyz").error().msg,
              "published checksum is not a sha256sum line (64 hex digits, optionally white space "
              "and a file name): \"abc\\nxyz\"");
}

TEST_F(ReleaseCheck, ReadsSmallFilesUpToTheirCap) {
    const std::string exact = file_with("exact", std::string(64, 's'));
    // Exactly 64 bytes fits a cap of 64; 65 is refused with the cap named.
    EXPECT_EQ(base::read_regular_file(exact, 64).value(), std::string(64, 's'));
    EXPECT_EQ(base::read_regular_file(file_with("empty", ""), 64).value(), "");
    const auto over = base::read_regular_file(file_with("over", std::string(65, 's')), 64);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().msg, path("over") + " is larger than 64 bytes");
}

TEST_F(ReleaseCheck, LoadsOnlyAnEd25519PublicKey) {
    const std::string ed25519 = make_key("release");
    const std::string x25519 = make_key("x", "x25519");
    const std::string ec = make_key("ec", "EC");
    const std::string priv = path("release.key");
    const std::string garbage = file_with("garbage.pem", "not a key\n");
    std::string corrupt = slurp(ed25519);
    // Flips one bit a few characters into the first line after the PEM header, which must leave no
    // readable public key.
    corrupt[corrupt.find('\n') + 5] ^= 0x01;
    const std::string damaged = file_with("damaged.pem", corrupt);
    fs::create_directory(dir_ / "keydir");

    ASSERT_TRUE(base::load_release_key(ed25519).has_value());
    const std::string prefix = "release key (QV_VISOR_RELEASE_KEY) unusable: ";
    struct Case {
        std::string path;
        std::string error;
    };
    // Each error starts with the setting's name. A private key is refused with the command that
    // gives its public key, and a wrong key type is named.
    const std::vector<Case> cases = {
        {path("none.pem"),
         prefix + "cannot open " + path("none.pem") + ": No such file or directory (os error 2)"},
        {path("keydir"), prefix + path("keydir") + " is not a regular file"},
        {garbage, prefix + garbage + " holds no PEM public key"},
        {damaged, prefix + damaged + " holds no PEM public key"},
        {priv, prefix + priv + " holds a private key; give its public key (openssl pkey -pubout)"},
        {x25519, prefix + x25519 + " holds a key of type X25519, not Ed25519"},
        {ec, prefix + ec + " holds a key of type EC, not Ed25519"},
    };
    for (const auto& c : cases) {
        const auto key = base::load_release_key(c.path);
        ASSERT_FALSE(key.has_value()) << c.path;
        EXPECT_EQ(key.error().msg, c.error);
    }
}

TEST_F(ReleaseCheck, VerifiesTheReleaseKeysSignatureOfTheFileBytes) {
    const std::string pub = make_key("release");
    make_key("other");
    const std::string build = patterned_file("qv-node", 300000);
    const std::string good = sign("release", build);
    ASSERT_EQ(good.size(), base::k_ed25519_signature_size);
    const std::string by_other = sign("other", build);
    std::string tampered_bytes = slurp(build);
    // One byte deep inside the 300000-byte build.
    tampered_bytes[123456] ^= 0x40;
    const std::string tampered = file_with("tampered", tampered_bytes);
    const std::string empty = file_with("empty", "");
    // The openssl command line refuses to sign an empty input, the library does not.
    const std::string empty_sig = sign_in_process("release", "");

    const auto key = base::load_release_key(pub);
    ASSERT_TRUE(key.has_value()) << key.error().msg;
    const std::string no_verify = "published signature does not verify with the release key " + pub;
    struct Case {
        const char* what;
        std::string file;
        std::string signature;
        std::string error;  // empty: verifies
    };
    // The length is checked before anything is verified: 63, 65 and 0 bytes give their own error.
    // A missing file gives only the open error, without the key's name.
    const std::vector<Case> cases = {
        {"valid", build, good, ""},
        {"empty file", empty, empty_sig, ""},
        {"another key's signature", build, by_other, no_verify},
        {"changed byte", tampered, good, no_verify},
        {"empty file, signature of the build", empty, good, no_verify},
        {"truncated", build, good.substr(0, 63),
         "published signature is 63 bytes, an Ed25519 signature is 64"},
        {"one byte long", build, good + "x",
         "published signature is 65 bytes, an Ed25519 signature is 64"},
        {"empty signature", build, "",
         "published signature is 0 bytes, an Ed25519 signature is 64"},
        {"missing file", path("gone"), good,
         "cannot open " + path("gone") + ": No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        expect_outcome(base::verify_release_signature(*key, c.file, c.signature), c.error, c.what);
    }
}

TEST_F(ReleaseCheck, VerifiesALargeFile) {
    const std::string pub = make_key("release");
    constexpr std::size_t size = 64 << 20;
    const std::string build = sparse_file("large", size, "end of build");
    const std::string sig = sign("release", build);
    const auto key = base::load_release_key(pub);
    ASSERT_TRUE(key.has_value()) << key.error().msg;
    const auto verified = base::verify_release_signature(*key, build, sig);
    EXPECT_TRUE(verified.has_value()) << verified.error().msg;

    // The last byte is covered too.
    const std::string other = sparse_file("large2", size, "end of buile");
    EXPECT_FALSE(base::verify_release_signature(*key, other, sig).has_value());
}

TEST_F(ReleaseCheck, ChecksADownloadAgainstThePolicy) {
    const std::string pub = make_key("release");
    make_key("other");
    const std::string build = patterned_file("qv-node.download", 100000);
    const std::string published = sha256sum_of(build);
    const std::string digest = base::parse_sha256sum(published).value();
    std::string upper_digest = digest;
    for (char& c : upper_digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string other_digest(k_abc_sha256);
    const std::string good_sig = sign("release", build);
    const std::string other_sig = sign("other", build);

    // Requires nothing.
    const base::ReleasePolicy none;
    // Requires a published checksum.
    const base::ReleasePolicy required{.require_checksum = true, .key_path = {}};
    // Requires a signature that verifies with `pub`.
    const base::ReleasePolicy keyed{.key_path = pub};
    // Names a key file that does not exist.
    const base::ReleasePolicy missing_key{.key_path = path("absent.pem")};
    const std::string mismatch = "checksum mismatch: published sha256 " + other_digest +
                                 ", downloaded file sha256 " + digest;
    const std::string no_checksum =
        "no checksum published, and QV_VISOR_REQUIRE_CHECKSUM=1 requires one";
    const std::string no_signature =
        "no signature published, and QV_VISOR_RELEASE_KEY requires one";
    const std::string bad_signature =
        "published signature does not verify with the release key " + pub;
    using Opt = std::optional<std::string>;
    struct Case {
        const char* what;
        Opt sha256;
        Opt signature;
        base::ReleasePolicy policy;
        std::string error;  // empty: passes
    };
    // A checksum mismatch is reported even alongside a valid signature. A signature is ignored
    // without a key. An unusable key fails the check even when checksum and signature are both
    // good.
    const std::vector<Case> cases = {
        {"nothing published, nothing required", {}, {}, none, ""},
        {"matching checksum", published, {}, none, ""},
        {"matching bare upper-case digest", upper_digest, {}, none, ""},
        {"mismatching checksum", other_digest + "  qv-node\n", {}, none, mismatch},
        {"malformed checksum",
         "<html>oops</html>",
         {},
         none,
         "published checksum is not a sha256sum line (64 hex digits, optionally white space and "
         "a file name): \"<html>oops</html>\""},
        {"no checksum, required", {}, {}, required, no_checksum},
        {"checksum, required", published, {}, required, ""},
        {"signature ignored without a key", {}, "garbage", none, ""},
        {"valid signature", {}, good_sig, keyed, ""},
        {"valid signature and checksum", published, good_sig, keyed, ""},
        {"no signature", published, {}, keyed, no_signature},
        {"another key's signature", published, other_sig, keyed, bad_signature},
        {"truncated signature",
         {},
         good_sig.substr(0, 40),
         keyed,
         "published signature is 40 bytes, an Ed25519 signature is 64"},
        {"mismatching checksum, valid signature", other_digest, good_sig, keyed, mismatch},
        {"key file missing", published, good_sig, missing_key,
         "release key (QV_VISOR_RELEASE_KEY) unusable: cannot open " + path("absent.pem") +
             ": No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        expect_outcome(base::check_release(build, c.sha256, c.signature, c.policy), c.error,
                       c.what);
    }
}

// The fleet's figures say which check refused a build, and a build that passes counts nothing.
TEST_F(ReleaseCheck, CountsWhichCheckRefusedTheBuild) {
    const std::string pub = make_key("release");
    make_key("other");
    const std::string build = patterned_file("qv-node.download", 1000);
    const std::string published = sha256sum_of(build);
    const base::ReleasePolicy keyed{.key_path = pub};
    // The number after the counter's label in the rendered text; the label must be present even at
    // 0.
    const auto count = [](std::string_view reason) {
        const std::string text = base::metrics::render();
        const std::string key =
            fmt::format("qv_visor_update_failures_total{{reason=\"{}\"}} ", reason);
        const auto at = text.find(key);
        EXPECT_NE(at, std::string::npos) << key;
        return std::stoull(text.substr(at + key.size()));
    };
    struct Case {
        const char* what;
        std::optional<std::string> sha256;
        std::optional<std::string> signature;
        base::ReleasePolicy policy;
        std::uint64_t checksum, signature_count;  // the counts after the case
    };
    // The counts add up across the cases: a missing required checksum counts as a checksum
    // failure, and a missing or foreign signature as a signature failure.
    const std::vector<Case> cases = {
        {"passes", published, sign("release", build), keyed, 0, 0},
        {"checksum mismatch", std::string(k_abc_sha256), {}, {}, 1, 0},
        {"checksum required", {}, {}, {.require_checksum = true, .key_path = {}}, 2, 0},
        {"foreign signature", published, sign("other", build), keyed, 2, 1},
        {"no signature", published, {}, keyed, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        (void)base::check_release(build, c.sha256, c.signature, c.policy);
        EXPECT_EQ(count("checksum"), c.checksum);
        EXPECT_EQ(count("signature"), c.signature_count);
    }
}

TEST(ReleaseCheckPolicy, ReadsTheTwoSettings) {
    struct Case {
        const char* require;
        const char* key;
        std::optional<base::ReleasePolicy> policy;  // nothing: refused
    };
    // Unset and empty mean the default; the first setting must be exactly "0" or "1", and the key
    // path is taken as it is.
    const std::vector<Case> cases = {
        {nullptr, nullptr, base::ReleasePolicy{}},
        {"", "", base::ReleasePolicy{}},
        {"0", nullptr, base::ReleasePolicy{}},
        {"1", nullptr, base::ReleasePolicy{.require_checksum = true, .key_path = {}}},
        {nullptr, "/etc/qv/release.pub", base::ReleasePolicy{.key_path = "/etc/qv/release.pub"}},
        {"1", "k.pem", base::ReleasePolicy{.require_checksum = true, .key_path = "k.pem"}},
        {"yes", nullptr, std::nullopt},
        {"true", nullptr, std::nullopt},
        {" 1", nullptr, std::nullopt},
        {"2", nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto policy = base::release_policy_of(c.require, c.key);
        // {:?} prints each value quoted, so an empty value and " 1" stay visible in a failure
        // message.
        const std::string label =
            fmt::format("{:?} {:?}", std::string_view(c.require ? c.require : "(unset)"),
                        std::string_view(c.key ? c.key : "(unset)"));
        ASSERT_EQ(policy.has_value(), c.policy.has_value()) << label;
        if (c.policy) {
            EXPECT_EQ(*policy, *c.policy) << label;
        }
    }
    EXPECT_EQ(base::release_policy_of("yes", nullptr).error().msg,
              "QV_VISOR_REQUIRE_CHECKSUM is \"yes\"; it takes 1 (require a checksum) or 0");
}
