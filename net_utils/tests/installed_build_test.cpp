/*
 * Tests the installed-build record, which pairs a build index with a lowercase hex SHA-256 of the
 * binary. The tests cover parsing and rendering that JSON record, judging whether a record
 * describes the binary's actual bytes, and choosing the node's next action from its health, binary
 * and staged build. They also cover loading the record from beside the binary at start-up. The
 * fixture writes a binary and its ".build" record in a temporary directory and captures standard
 * output while load_installed runs, so both the result and any discard notice can be checked.
 */
#include "installed_build.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "qv_test.hpp"
#include "release_check.hpp"

namespace net_utils {
namespace {

namespace fs = std::filesystem;
using qv_test::put;
using qv_test::slurp;

// A well-formed digest of 64 lowercase 'a' characters, used as a recorded sha256 without hashing
// any file.
const std::string k_sha(64, 'a');

TEST(ParseInstalledBuild, OnlyAnIndexAndALowerCaseDigest) {
    struct Case {
        std::string bytes;
        std::optional<InstalledBuild> want;  // nothing: refused
        // A substring that the refusal message must contain.
        std::string reason = {};
    };
    // The quoted digest is spliced into JSON, so each case varies only the index or the bytes
    // around it.
    const std::string digest = "\"" + k_sha + "\"";
    // Key order and whitespace do not matter, and the largest uint64 index is accepted. A
    // negative, fractional or quoted index is refused, and so is a digest with the wrong case,
    // length or alphabet. Padding a valid record with k_installed_build_cap spaces makes it longer
    // than the cap whatever the record's own length, so it is refused by size.
    const Case cases[] = {
        {"{\"index\": 7, \"sha256\": " + digest + "}", InstalledBuild{7, k_sha}},
        {" {\n  \"sha256\": " + digest + ",\n  \"index\": 0\n}\n", InstalledBuild{0, k_sha}},
        {"{\"index\": 18446744073709551615, \"sha256\": " + digest + "}",
         InstalledBuild{18446744073709551615ULL, k_sha}},
        {"", std::nullopt, "not JSON"},
        {"{\"index\": 7, \"sha256\": " + digest, std::nullopt, "not JSON"},
        {"[7, " + digest + "]", std::nullopt, "not a JSON object"},
        {"{\"sha256\": " + digest + "}", std::nullopt, "\"index\""},
        {"{\"index\": \"7\", \"sha256\": " + digest + "}", std::nullopt, "\"index\""},
        {"{\"index\": -1, \"sha256\": " + digest + "}", std::nullopt, "\"index\""},
        {"{\"index\": 7.5, \"sha256\": " + digest + "}", std::nullopt, "\"index\""},
        {"{\"index\": 7}", std::nullopt, "\"sha256\""},
        {"{\"index\": 7, \"sha256\": 1}", std::nullopt, "\"sha256\""},
        {"{\"index\": 7, \"sha256\": \"" + std::string(64, 'A') + "\"}", std::nullopt, "hex"},
        {"{\"index\": 7, \"sha256\": \"" + std::string(63, 'a') + "\"}", std::nullopt, "hex"},
        {"{\"index\": 7, \"sha256\": \"" + std::string(64, 'g') + "\"}", std::nullopt, "hex"},
        {"{\"index\": 7, \"sha256\": " + digest + "}" + std::string(k_installed_build_cap, ' '),
         std::nullopt, "more than 4096 bytes"},
    };
    for (const auto& c : cases) {
        // Only the first 120 bytes are traced, so the oversize case does not flood the failure
        // output.
        SCOPED_TRACE(c.bytes.substr(0, 120));
        const auto got = parse_installed_build(c.bytes);
        if (c.want) {
            ASSERT_TRUE(got.has_value()) << got.error().msg;
            EXPECT_EQ(*got, *c.want);
        } else {
            ASSERT_FALSE(got.has_value());
            // The refusal must contain the case's reason; the full message is printed when it does
            // not.
            EXPECT_NE(got.error().msg.find(c.reason), std::string::npos) << got.error().msg;
        }
    }
}

// Rendering has a fixed layout (two-space indent, index before sha256, trailing newline), and
// parsing that text gives back the same record.
TEST(ParseInstalledBuild, ReadsBackWhatIsWritten) {
    const InstalledBuild build{42, k_sha};
    const std::string text = render_installed_build(build);
    EXPECT_EQ(text, "{\n  \"index\": 42,\n  \"sha256\": \"" + k_sha + "\"\n}\n");
    EXPECT_EQ(parse_installed_build(text), build);
}

// The index comes back only when the recorded sha256 equals the binary's digest. A different
// digest is an error naming the recorded index, an absent digest is refused, and a parse error
// passes through with its message unchanged.
TEST(JudgeInstalledBuild, BelievedOnlyForTheSameBytes) {
    const base::Result<InstalledBuild> record = InstalledBuild{9, k_sha};
    EXPECT_EQ(judge_installed_build(record, k_sha), 9u);
    const auto other = judge_installed_build(record, std::string(64, 'b'));
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error().msg, "the binary is not build 9: its sha256 differs");
    EXPECT_FALSE(judge_installed_build(record, std::nullopt).has_value());
    const base::Result<InstalledBuild> broken = base::err("not JSON");
    EXPECT_EQ(judge_installed_build(broken, k_sha).error().msg, "not JSON");
}

// In every case with staged set, the action is install and restart, whatever the health or binary.
// Only an unhealthy node with no binary and nothing staged waits.
TEST(NextNodeAction, TheNodeBeforeTheServer) {
    struct Case {
        NodeSituation s;
        NodeAction want;
    };
    const Case cases[] = {
        // Healthy and nothing fetched: nothing to do.
        {{.unhealthy = false, .binary_exists = true, .staged = false},
         {.wait = false, .install = false, .restart = false}},
        // Dead, stuck or starved: restarted at once on what is installed.
        {{.unhealthy = true, .binary_exists = true, .staged = false},
         {.wait = false, .install = false, .restart = true}},
        // Nothing to start and nothing fetched: wait for the server.
        {{.unhealthy = true, .binary_exists = false, .staged = false},
         {.wait = true, .install = false, .restart = false}},
        // A newer build fetched and checked: a healthy node is stopped for it, a dead one
        // started on it.
        {{.unhealthy = false, .binary_exists = true, .staged = true},
         {.wait = false, .install = true, .restart = true}},
        {{.unhealthy = true, .binary_exists = true, .staged = true},
         {.wait = false, .install = true, .restart = true}},
        {{.unhealthy = true, .binary_exists = false, .staged = true},
         {.wait = false, .install = true, .restart = true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "unhealthy " << c.s.unhealthy << " binary "
                                          << c.s.binary_exists << " staged " << c.s.staged);
        EXPECT_EQ(next_node_action(c.s), c.want);
    }
}

// The record and the binary on disk, as start-up finds them.
class LoadInstalledTest : public ::testing::Test {
  protected:
    // What start-up makes of the binary and its record, and what it printed.
    std::pair<Installed, std::string> load() {
        // Standard output goes to a file under the temporary root while load_installed runs, so
        // its notices can be compared.
        qv_test::FdCapture out(STDOUT_FILENO, root_ / "stdout");
        Installed installed = load_installed(binary_);
        return {installed, out.text()};
    }
    // Dereferences the hash result, so it may only be called while the binary exists.
    std::string digest() const { return *base::sha256_file(binary_); }

    const qv_test::TempDir tmp_{"installed_build_test.XXXXXX"};
    const fs::path root_ = tmp_.path();
    const std::string binary_ = (root_ / "qv-node").string();
    // The record sits beside the binary; its path is the binary's path with ".build" appended.
    const std::string record_ = binary_ + ".build";
};

TEST_F(LoadInstalledTest, RecordWrittenThenBelievedWhileTheBytesMatch) {
    put(binary_, "build seven");
    ASSERT_TRUE(record_installed_build(binary_, {7, digest()}).has_value());
    EXPECT_EQ(parse_installed_build(slurp(record_)), (InstalledBuild{7, digest()}));
    auto [installed, out] = load();
    EXPECT_EQ(installed.index, 7u);
    EXPECT_EQ(installed.sha256, digest());
    EXPECT_EQ(out, "");

    // A later install replaces it whole.
    put(binary_, "build eight");
    ASSERT_TRUE(record_installed_build(binary_, {8, digest()}).has_value());
    std::tie(installed, out) = load();
    EXPECT_EQ(installed.index, 8u);
    // Writing the record must leave no temporary file named "tmp" behind in the directory.
    EXPECT_FALSE(fs::exists(root_ / "tmp"));
}

// Without a record the index is absent, but the hash still comes from the binary. With the binary
// removed too, the hash is absent, and neither case prints anything.
TEST_F(LoadInstalledTest, NoRecordIsNoNews) {
    put(binary_, "build seven");
    auto [installed, out] = load();
    EXPECT_EQ(installed.index, std::nullopt);
    EXPECT_EQ(installed.sha256, digest());
    EXPECT_EQ(out, "");
    fs::remove(binary_);
    std::tie(installed, out) = load();
    EXPECT_EQ(installed.sha256, std::nullopt);
    EXPECT_EQ(out, "");
}

// Each case leaves a record that cannot be believed: load must give no index and print the discard
// notice with the case's reason.
TEST_F(LoadInstalledTest, RecordThatDoesNotMatchIsDiscardedWithItsReason) {
    struct Case {
        const char* name;
        std::function<void(const std::string& sha)> arrange;
        std::string reason;
    };
    const Case cases[] = {
        {"binary replaced by hand",
         [&](const std::string&) {
             // The record names k_sha, not the digest of "build three", so the hashes differ.
             put(record_, render_installed_build({3, k_sha}));
         },
         "the binary is not build 3: its sha256 differs"},
        {"torn record",
         [&](const std::string& sha) {
             // The first 20 characters cut the rendered object short, so it is not JSON.
             put(record_, render_installed_build({3, sha}).substr(0, 20));
         },
         "not JSON"},
        {"a directory in its place", [&](const std::string&) { fs::create_directory(record_); },
         "not a regular file"},
        {"binary gone",
         [&](const std::string& sha) {
             put(record_, render_installed_build({3, sha}));
             // The record matches the digest taken before removal, but the binary can then no
             // longer be read.
             fs::remove(binary_);
         },
         "the binary cannot be read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all is used because an earlier case may have left a directory at the record's
        // path.
        fs::remove_all(record_);
        put(binary_, "build three");
        // The digest is taken after the binary is written and before arrange may remove it.
        c.arrange(digest());
        const auto [installed, out] = load();
        EXPECT_EQ(installed.index, std::nullopt);
        EXPECT_NE(out.find("installed build record discarded"), std::string::npos) << out;
        EXPECT_NE(out.find(c.reason), std::string::npos) << out;
        // The notice and its reason take exactly two lines.
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
    }
}

}  // namespace
}  // namespace net_utils
