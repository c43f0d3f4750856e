/*
 * Tests how the node's state record is named, read, removed at start-up and loaded from
 * MessagePack, all inside a throwaway home directory. The fixture points HOME at a fresh temporary
 * tree, so data_fln and the readers resolve under HOME/pelt/zentrovault_data. Each test places a
 * file, directory, FIFO or link at the record's path, calls read_abci_state,
 * remove_stale_abci_state or the generic base::fu loader, and compares the result with
 * expect_state. Many cases are table-driven, and each one's content or name goes into the failure
 * message.
 */
#include "abci_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fu.hpp"
#include "qv_test.hpp"

namespace net_utils {
namespace {

namespace fs = std::filesystem;
using qv_test::put;

// Each test gets its own temporary home, so files left by one test never reach another.
class AbciStateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // HOME is overwritten (third argument 1) on every SetUp; every path the code under test
        // derives must be computed after this, never cached from an earlier test.
        fs::create_directories(home_ / "pelt");
        ::setenv("HOME", home_.c_str(), 1);
    }

    // The tests expect the data directory to sit under this path, as
    // FileNamesUnderTheDataDirectory checks.
    fs::path pelt() const { return home_ / "pelt"; }

    void write_state(std::string_view content) const {
        // Writes to the exact path read_abci_state is expected to read; put creates the missing
        // zentrovault_data directory, which MissingFileOrDirectoryIsAbsent shows does not exist
        // beforehand.
        put(pelt() / "zentrovault_data" / "visor_abci_state.json", content);
    }

    // Declared before home_ on purpose: members initialize in declaration order, and home_ reads
    // tmp_.path().
    const qv_test::TempDir tmp_{"abci_state_test.XXXXXX"};
    const fs::path home_ = tmp_.path();
};

base::Time at(std::string_view iso) {
    // A bad literal is reported as a test failure, and the default Time is returned so the test
    // goes on rather than aborting.
    const auto t = base::Time::parse_iso(iso);
    EXPECT_TRUE(t.has_value()) << iso;
    return t.value_or(base::Time{});
}

void expect_state(const std::optional<VisorAbciState>& got,
                  const std::optional<VisorAbciState>& want, std::string_view what) {
    // ASSERT only returns from this helper, so fields are compared only when both sides hold a
    // record; the caller's test still runs on.
    ASSERT_EQ(got.has_value(), want.has_value()) << what;
    if (!got) return;
    EXPECT_EQ(got->initial_height, want->initial_height) << what;
    EXPECT_EQ(got->height, want->height) << what;
    EXPECT_EQ(got->scheduled_freeze_height, want->scheduled_freeze_height) << what;
    EXPECT_EQ(got->consensus_time, want->consensus_time) << what;
}

TEST_F(AbciStateTest, FileNamesUnderTheDataDirectory) {
    const std::string data = pelt().string() + "/zentrovault_data/";
    // Only the exact name "abci_state" gets ".rmp"; names that merely contain it, before or after,
    // get ".json".
    EXPECT_EQ(data_fln("visor_abci_state"), data + "visor_abci_state.json");
    EXPECT_EQ(data_fln("abci_state"), data + "abci_state.rmp");
    EXPECT_EQ(data_fln("abci_state_x"), data + "abci_state_x.json");
    EXPECT_EQ(data_fln("x_abci_state"), data + "x_abci_state.json");
}

TEST_F(AbciStateTest, ReadsWhatTheNodeWrites) {
    const char* t = R"("2024-05-01T10:20:30.123456789")";
    const base::Time time = at("2024-05-01T10:20:30.123456789");
    const VisorAbciState plain{1, 5, std::nullopt, time};
    const VisorAbciState frozen{1, 5, 7, time};
    struct Case {
        std::string content;
        std::optional<VisorAbciState> want;
    };
    // Worked bounds: 18446744073709551615 is 2^64 - 1 and is read; 18446744073709551616 is 2^64
    // and is rejected, as are -1, 4.5 and even 5.0, so a height must be written as an integer.
    // "-0" is read as 0. A repeated key fails even when that key would otherwise be skipped, and
    // fractional seconds past nine digits fail.
    const Case cases[] = {
        // Object form: any member order, other members skipped, freeze height optional.
        {fmt::format(
             R"({{"height": 5, "initial_height": 1, "consensus_time": {}, "extra": [1, {{}}]}})",
             t),
         plain},
        {fmt::format(
             R"({{"initial_height": 1, "height": 5, "scheduled_freeze_height": null, "consensus_time": {}}})",
             t),
         plain},
        {fmt::format(
             R"({{"consensus_time": {}, "scheduled_freeze_height": 7, "height": 5, "initial_height": 1}})",
             t),
         frozen},
        {fmt::format("{{\n  \"initial_height\": 0,\n  \"height\": 18446744073709551615,\n"
                     "  \"consensus_time\": \"2000-01-01T00:00:00\"\n}}\n"),
         VisorAbciState{0, 18446744073709551615u, std::nullopt, at("2000-01-01T00:00:00")}},
        {fmt::format(R"({{"initial_height": -0, "height": 5, "consensus_time": {}}})", t),
         VisorAbciState{0, 5, std::nullopt, time}},
        // Array form: exactly the four values in declaration order.
        {fmt::format("[1, 5, null, {}]", t), plain},
        {fmt::format("[1, 5, 7, {}]", t), frozen},
        {fmt::format("[1, 5, {}]", t), std::nullopt},
        {fmt::format("[1, 5, null, {}, 9]", t), std::nullopt},
        {fmt::format("[5, 1, {}, null]", t), std::nullopt},
        {"[]", std::nullopt},
        // Heights must be non-negative integers fitting 64 bits.
        {fmt::format(
             R"({{"initial_height": 1, "height": 5, "scheduled_freeze_height": -1, "consensus_time": {}}})",
             t),
         std::nullopt},
        {fmt::format(R"({{"initial_height": 1, "height": -1, "consensus_time": {}}})", t),
         std::nullopt},
        {fmt::format(R"({{"initial_height": 1, "height": 4.5, "consensus_time": {}}})", t),
         std::nullopt},
        {fmt::format(R"({{"initial_height": 1, "height": 5.0, "consensus_time": {}}})", t),
         std::nullopt},
        {fmt::format(
             R"({{"initial_height": 1, "height": 18446744073709551616, "consensus_time": {}}})", t),
         std::nullopt},
        {fmt::format(R"({{"initial_height": "1", "height": 5, "consensus_time": {}}})", t),
         std::nullopt},
        {fmt::format(R"({{"initial_height": 1, "height": true, "consensus_time": {}}})", t),
         std::nullopt},
        // Required members.
        {R"({"initial_height": 1, "height": 5})", std::nullopt},
        {fmt::format(R"({{"height": 5, "consensus_time": {}}})", t), std::nullopt},
        {fmt::format(R"({{"initial_height": 1, "consensus_time": {}}})", t), std::nullopt},
        {R"({"initial_height": 1, "height": 5, "consensus_time": null})", std::nullopt},
        // A member given twice, even one that is otherwise skipped.
        {fmt::format(R"({{"initial_height": 1, "height": 5, "height": 6, "consensus_time": {}}})",
                     t),
         std::nullopt},
        {fmt::format(
             R"({{"x": 1, "initial_height": 1, "height": 5, "consensus_time": {}, "x": 2}})", t),
         std::nullopt},
        // The time has no zone and the fixed layout.
        {R"({"initial_height": 1, "height": 5, "consensus_time": "2024-05-01T10:20:30Z"})",
         std::nullopt},
        {R"({"initial_height": 1, "height": 5, "consensus_time": "2024-05-01T10:20:30+01:00"})",
         std::nullopt},
        {R"({"initial_height": 1, "height": 5, "consensus_time": "2024-05-01 10:20:30"})",
         std::nullopt},
        {R"({"initial_height": 1, "height": 5, "consensus_time": "2024-05-01T10:20:30.1234567891"})",
         std::nullopt},
        {R"({"initial_height": 1, "height": 5, "consensus_time": 1714558830})", std::nullopt},
        // Not a record at all, or a half-written one.
        {"", std::nullopt},
        {"null", std::nullopt},
        {"5", std::nullopt},
        {R"({"initial_height": 1, "height": 5, "consensus_ti)", std::nullopt},
        {fmt::format(R"({{"initial_height": 1, "height": 5, "consensus_time": {}}} x)", t),
         std::nullopt},
        // No comment stripping for this file: "#" stays inside strings.
        {fmt::format(
             R"({{"note": "a # b \"c\"", "initial_height": 1, "height": 5, "consensus_time": {}}})",
             t),
         plain},
        {fmt::format("{{\n  \"note\": \"x#y\",\n  \"initial_height\": 1,\n  \"height\": 5,\n"
                     "  \"consensus_time\": {}\n}}",
                     t),
         plain},
    };
    // The same file is rewritten for each case, so every read sees only that case's content.
    for (const auto& c : cases) {
        write_state(c.content);
        expect_state(read_abci_state(), c.want, c.content);
    }
}

TEST_F(AbciStateTest, MissingFileOrDirectoryIsAbsent) {
    // First neither the directory nor the file exists, then only the directory; both read as no
    // record rather than as an error.
    EXPECT_FALSE(read_abci_state().has_value());
    fs::create_directories(pelt() / "zentrovault_data");
    EXPECT_FALSE(read_abci_state().has_value());
}

TEST_F(AbciStateTest, ReadUpToTheCapOnly) {
    const std::string doc =
        R"({"initial_height": 1, "height": 5, "consensus_time": "2024-05-01T10:20:30"})";
    // The padding is trailing spaces, which JSON ignores, so only the byte count decides: doc plus
    // (abci_state_max_bytes - doc.size()) spaces is exactly the cap and reads, and one more space
    // makes the file rejected.
    const VisorAbciState want{1, 5, std::nullopt, at("2024-05-01T10:20:30")};
    // Trailing white space fills the file up to the cap, and one byte past it.
    write_state(doc + std::string(abci_state_max_bytes - doc.size(), ' '));
    expect_state(read_abci_state(), want, "exactly the cap");
    write_state(doc + std::string(abci_state_max_bytes - doc.size() + 1, ' '));
    expect_state(read_abci_state(), std::nullopt, "one byte past the cap");
}

// A FIFO or a device would block or stream forever if opened like a file; each case must yield
// "absent" quickly, except a link to a regular file, which is followed and read.
TEST_F(AbciStateTest, WhatIsNotARegularFileIsAbsentWithoutBlocking) {
    const fs::path state = pelt() / "zentrovault_data" / "visor_abci_state.json";
    const fs::path valid = home_ / "elsewhere.json";
    put(valid, R"({"initial_height": 1, "height": 5, "consensus_time": "2024-05-01T10:20:30"})");
    struct Case {
        const char* name;
        std::function<void()> make;
        bool present;
    };
    const Case cases[] = {
        {"directory", [&] { fs::create_directory(state); }, false},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(state.c_str(), 0600), 0); }, false},
        {"link to /dev/null", [&] { fs::create_symlink("/dev/null", state); }, false},
        {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", state); }, false},
        {"dangling link", [&] { fs::create_symlink(home_ / "gone", state); }, false},
        {"link to a regular file", [&] { fs::create_symlink(valid, state); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(state);
        fs::create_directories(state.parent_path());
        c.make();
        // Run on its own thread so a reader stuck in open or read turns into a failure after 10 s
        // instead of hanging the whole suite.
        auto result = std::async(std::launch::async, [] { return read_abci_state(); });
        // Opening the FIFO read-write gives it a writer end, which lets a reader blocked in open
        // return; the wait is needed because the future's destructor would otherwise block on that
        // thread anyway.
        if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            // Let a reader stuck on the FIFO go before failing.
            const int unblock = ::open(state.c_str(), O_RDWR | O_CLOEXEC);
            ADD_FAILURE() << "blocked";
            result.wait();
            ::close(unblock);
            continue;
        }
        EXPECT_EQ(result.get().has_value(), c.present);
    }
}

// Start-up removes a regular file (empty or not) and any symbolic link, whatever it points to or
// whether it dangles; a directory or a FIFO is kept and reported as kept.
TEST_F(AbciStateTest, StartUpRemovesOnlyAFileOrALink) {
    const fs::path state = pelt() / "zentrovault_data" / "visor_abci_state.json";
    const fs::path target = home_ / "target.json";
    struct Case {
        const char* name;
        std::function<void()> make;
        StaleAbciState want;
    };
    const Case cases[] = {
        {"nothing", [] {}, StaleAbciState::absent},
        {"regular file", [&] { put(state, "{}"); }, StaleAbciState::removed},
        {"empty file", [&] { put(state, ""); }, StaleAbciState::removed},
        {"link to a file", [&] { fs::create_symlink(target, state); }, StaleAbciState::removed},
        {"dangling link", [&] { fs::create_symlink(home_ / "gone", state); },
         StaleAbciState::removed},
        {"link to a directory", [&] { fs::create_directory_symlink(home_, state); },
         StaleAbciState::removed},
        {"directory", [&] { fs::create_directories(state / "inner"); }, StaleAbciState::kept},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(state.c_str(), 0600), 0); }, StaleAbciState::kept},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(state);
        fs::create_directories(state.parent_path());
        // The link target is recreated each pass so the later existence check proves removal left
        // it alone.
        put(target, "{}");
        c.make();
        const auto got = remove_stale_abci_state();
        ASSERT_TRUE(got.has_value()) << got.error().msg;
        EXPECT_EQ(*got, c.want);
        // symlink_status does not follow links, so this checks the path itself: it still exists
        // only in the kept cases.
        EXPECT_EQ(fs::symlink_status(state).type() != fs::file_type::not_found,
                  c.want == StaleAbciState::kept);
        // A link goes, never what it points to.
        EXPECT_TRUE(fs::exists(target));
        EXPECT_TRUE(fs::is_directory(home_));
    }
}

TEST_F(AbciStateTest, AFileThatCannotBeRemovedIsAnError) {
    // Root ignores the directory's missing write permission, so the unlink would succeed and the
    // case would prove nothing.
    if (::geteuid() == 0) GTEST_SKIP() << "root removes files from any directory";
    write_state("{}");
    const fs::path dir = pelt() / "zentrovault_data";
    // Read and search only: the file stays readable, but removing its entry from the directory
    // fails with EACCES.
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    const auto got = remove_stale_abci_state();
    // Permissions are restored before any ASSERT, so a failing check still leaves a tree the
    // temporary directory can delete.
    fs::permissions(dir, fs::perms::owner_all);
    ASSERT_FALSE(got.has_value());
    // The message is expected to name the file and carry the system's error text.
    EXPECT_NE(got.error().msg.find("visor_abci_state.json: Permission denied"), std::string::npos)
        << got.error().msg;
}

TEST_F(AbciStateTest, SavedRecordReadsBackUnchanged) {
    // Includes 2^64 - 1 in both heights and a freeze height of 0, which must come back as 0 and
    // not as absent.
    const VisorAbciState cases[] = {
        {1, 5, std::nullopt, at("2024-05-01T10:20:30.123456789")},
        {0, 18446744073709551615u, 18446744073709551615u, at("1970-01-01T00:00:00")},
        {3, 4, 0, at("2038-01-19T03:14:08.5")},
    };
    for (const auto& state : cases) {
        base::fu::savep(state, data_fln("visor_abci_state"));
        // The trace is the record's JSON form, so a mismatch shows what was saved.
        expect_state(read_abci_state(), state, nlohmann::ordered_json(state).dump());
    }
}

// The same document is taken through two ways in: from disk by path, and from bytes already in
// memory; both are expected to agree, including on rejection.
TEST_F(AbciStateTest, MessagePackFormsLoadThroughTheGenericLoader) {
    const base::Time time = at("2024-05-01T10:20:30.5");
    struct Case {
        nlohmann::json doc;
        std::optional<VisorAbciState> want;
    };
    const Case cases[] = {
        {{{"initial_height", 1}, {"height", 5}, {"consensus_time", "2024-05-01T10:20:30.5"}},
         VisorAbciState{1, 5, std::nullopt, time}},
        {nlohmann::json::array({1, 5, 9, "2024-05-01T10:20:30.5"}), VisorAbciState{1, 5, 9, time}},
        {nlohmann::json::array({1, -5, 9, "2024-05-01T10:20:30.5"}), std::nullopt},
        {nlohmann::json::array({1, 5, "2024-05-01T10:20:30.5"}), std::nullopt},
    };
    const std::string path = (home_ / "state.rmp").string();
    for (const auto& c : cases) {
        const auto bytes = nlohmann::json::to_msgpack(c.doc);
        put(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        // The ".rmp" path is what makes the loader read the bytes as MessagePack rather than JSON.
        const auto got = base::fu::loadp_result<VisorAbciState>(path);
        expect_state(got ? std::optional(*got) : std::nullopt, c.want, c.doc.dump());
        // The same bytes parsed as already read, the path naming their format.
        const auto doc = base::fu::parse_document(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), path);
        ASSERT_TRUE(doc.has_value()) << doc.error().msg;
        std::optional<VisorAbciState> parsed;
        try {
            // A record that does not fit throws here; the exception is swallowed so parsed stays
            // empty and is compared with the expected nullopt.
            parsed = doc->get<VisorAbciState>();
        } catch (const std::exception&) {
        }
        expect_state(parsed, c.want, c.doc.dump());
    }
}

// Other writers than this library's encoder put a non-negative height in a signed format.
TEST_F(AbciStateTest, MessagePackSignedFormatsOfNonNegativeHeightsLoad) {
    const base::Time time = at("2024-05-01T10:20:30");
    const std::string stamp =
        "\xb3"
        "2024-05-01T10:20:30";
    struct Case {
        std::string bytes;
        std::optional<VisorAbciState> want;
    };
    const Case cases[] = {
        {std::string("\x94\xd0\x01\xd1\x00\x05\xd3\x00\x00\x00\x00\x00\x00\x00\x09", 15) + stamp,
         VisorAbciState{1, 5, 9, time}},
        {std::string("\x94\xd2\x00\x00\x00\x00\x05\xc0", 8) + stamp,
         VisorAbciState{0, 5, std::nullopt, time}},
        {std::string("\x94\xd0\xff\x05\xc0", 5) + stamp, std::nullopt},
    };
    const std::string path = (home_ / "state.rmp").string();
    for (const auto& c : cases) {
        // Each case's raw bytes replace the file, and a failed load puts the loader's error text
        // in the trace so an unexpected rejection shows its reason.
        put(path, c.bytes);
        const auto got = base::fu::loadp_result<VisorAbciState>(path);
        expect_state(got ? std::optional(*got) : std::nullopt, c.want,
                     got ? "loaded" : got.error().msg);
    }
}

}  // namespace
}  // namespace net_utils
