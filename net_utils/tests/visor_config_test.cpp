/*
 * Tests loading the visor's configuration: visor_config_result on files of various contents and
 * kinds, and node_args building the node's command line in a fixed order. Other tests run
 * load_visor_config in a separate process started through a symlink, checking that the file read
 * is the one beside the link's target. A static initializer turns a copy of this test program into
 * a probe that prints the path and chain when k_probe_env is set. The fixture points HOME at a
 * temporary directory. run_to_end spawns a program with its output captured and waits for it under
 * a deadline. The last test repeats the link check with the built qv-visor when it exists.
 */
#include "visor_config.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fu.hpp"
#include "qv_test.hpp"

extern char** environ;

namespace net_utils {
namespace {

namespace fs = std::filesystem;
using qv_test::put;
using qv_test::slurp;
using ::testing::HasSubstr;

constexpr const char* k_probe_env = "QV_VISOR_CONFIG_PROBE";

// A copy of this test program started with k_probe_env set is a stand-in for the visor at
// start-up: it prints where it looks for its configuration and what it loaded, then ends.
const bool k_probe_ran = [] {
    // In an ordinary test run the variable is unset and the initializer returns false. In a probe
    // copy it runs before main, so no test starts.
    if (std::getenv(k_probe_env) == nullptr) return false;
    // The printed path shows which directory the loader resolved for its configuration.
    const std::string fln = exe_dir_file("visor.json");
    const VisorConfig config = load_visor_config();
    // The output line is the path, then the chain name, for example ".../install/bin/visor.json
    // Sandbox".
    std::printf("%s %s\n", fln.c_str(), std::string(base::to_text(config.chain)).c_str());
    // _Exit does not flush stdio buffers, and stdout here is a file, so the line must be flushed
    // first.
    std::fflush(stdout);
    std::_Exit(0);
}();

class VisorConfigTest : public ::testing::Test {
  protected:
    // Each test's HOME is its own temporary directory, so code that consults HOME sees only that
    // directory.
    void SetUp() override { ::setenv("HOME", dir_.c_str(), 1); }

    // Runs a program to its end (killed after a deadline) in this test's home, output kept.
    struct Run {
        int status = 0;
        std::string out, err;
    };
    // env_text is taken by value because HOME and PATH are appended to it before spawning.
    Run run_to_end(std::vector<std::string> argv, std::vector<std::string> env_text) const {
        const std::string out_fln = (dir_ / "out").string(), err_fln = (dir_ / "err").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's stdout and stderr go to files in the test directory, truncated so each run
        // replaces the previous output.
        posix_spawn_file_actions_addopen(&actions, 1, out_fln.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, err_fln.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        // The child gets only the given variables plus HOME and a fixed PATH, not this process's
        // environment.
        env_text.push_back("HOME=" + dir_.string());
        env_text.push_back("PATH=/usr/bin:/bin");
        std::vector<char*> env, args;
        for (auto& e : env_text) env.push_back(e.data());
        env.push_back(nullptr);
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        pid_t pid = 0;
        // posix_spawn without PATH lookup runs argv[0] as given, so a link path stays the
        // program's own invocation path.
        const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
        posix_spawn_file_actions_destroy(&actions);
        Run run;
        EXPECT_EQ(rc, 0) << argv[0];
        // When spawning fails, the failure is already recorded and a zero status with empty output
        // is returned.
        if (rc != 0) return run;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            // Non-blocking waits every 10 ms let the 60-second deadline be enforced.
            const pid_t got = ::waitpid(pid, &run.status, WNOHANG);
            if (got == pid) break;
            // An interrupted wait is retried; any other error ends the wait as a failure.
            if (got < 0 && errno != EINTR) {
                ADD_FAILURE() << "waitpid: " << std::strerror(errno);
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << argv[0] << " did not end";
                ::kill(pid, SIGKILL);
                // After SIGKILL a blocking wait reaps the child, and its status then records the
                // kill.
                while (::waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
                }
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        run.out = slurp(out_fln);
        run.err = slurp(err_fln);
        return run;
    }

    const qv_test::TempDir tmp_{"visor_config_test.XXXXXX"};
    const fs::path dir_ = tmp_.path();
};

// Only the top-level "chain" key matters: nested "chain" keys, other keys, repeated other keys and
// '#' comments are accepted. Variant names are exact and case-sensitive. A missing, repeated or
// non-string chain is refused. Every error names the file's path, which is all the empty-file case
// checks.
TEST_F(VisorConfigTest, ChainIsTheOnlyKeyThatCounts) {
    struct Case {
        std::string content;
        std::optional<QvChain> chain;
        std::string error;  // part of the error text when nothing loads
    };
    const Case cases[] = {
        {R"({"chain": "Local"})", QvChain::Local, ""},
        {R"({"chain": "Testnet"})", QvChain::Testnet, ""},
        {R"({"chain": "Mainnet"})", QvChain::Mainnet, ""},
        {R"({"x": [1, {"chain": 3}], "chain": "Sandbox", "y": null})", QvChain::Sandbox, ""},
        {"# the chain of this host\n{\n  \"chain\": \"Sandbox\"  # not Mainnet yet\n}\n",
         QvChain::Sandbox, ""},
        {R"({"chain": "testnet"})", std::nullopt,
         "unknown variant `testnet`, expected one of `Local`, `Sandbox`, `Testnet`, `Mainnet`"},
        {R"({"chain": "Devnet"})", std::nullopt,
         "unknown variant `Devnet`, expected one of `Local`, `Sandbox`, `Testnet`, `Mainnet`"},
        {R"({"chain": " Local"})", std::nullopt, "unknown variant ` Local`"},
        {"{}", std::nullopt, "missing field `chain`"},
        {R"({"Chain": "Local"})", std::nullopt, "missing field `chain`"},
        {R"({"chain": "Local", "chain": "Local"})", std::nullopt, "duplicate field `chain`"},
        {R"({"chain": "Local", "note": 1, "note": "two"})", QvChain::Local, ""},
        {R"({"old": "Mainnet", "chain": "Testnet", "old": {"a": 1}})", QvChain::Testnet, ""},
        {R"({"x": {"chain": 1, "chain": 2}, "chain": "Sandbox"})", QvChain::Sandbox, ""},
        {R"({"note": 1, "chain": "Local", "note": 2, "chain": "Mainnet"})", std::nullopt,
         "duplicate field `chain`"},
        {R"({"chain": 1})", std::nullopt, "invalid type"},
        {R"({"chain": null})", std::nullopt, "invalid type"},
        {R"(["Local"])", std::nullopt, "invalid type"},
        {"", std::nullopt, "visor.json"},
    };
    const std::string fln = (dir_ / "visor.json").string();
    for (const auto& c : cases) {
        // The same file is overwritten for each case.
        put(fln, c.content);
        const auto got = visor_config_result(fln);
        ASSERT_EQ(got.has_value(), c.chain.has_value()) << c.content;
        if (got) {
            EXPECT_EQ(got->chain, *c.chain) << c.content;
        } else {
            EXPECT_THAT(got.error().msg, HasSubstr(c.error)) << c.content;
            EXPECT_THAT(got.error().msg, HasSubstr(fln)) << c.content;
        }
    }
}

// What stands at the path is named as it is, and a file larger than a one-key file can be is
// refused from its size, before it is read.
TEST_F(VisorConfigTest, WhatIsNotAConfigurationFileIsNamed) {
    const std::string fln = (dir_ / "visor.json").string();
    const std::string chain = R"({"chain": "Local"})";
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string error;  // empty: it loads
    };
    // Links that loop or dangle, a directory and a FIFO are each named in the error. 64 << 10 is
    // 65536, so the padding makes the first sized file exactly 65536 bytes, which loads, while one
    // byte more is refused. The 50 MB file is refused by size too.
    const std::vector<Case> cases{
        {"a link loop", [&] { fs::create_symlink(fln, fln); }, "a link loop"},
        {"a dangling link", [&] { fs::create_symlink(dir_ / "gone.json", fln); },
         "a dangling link"},
        {"a directory", [&] { fs::create_directory(fln); }, "a directory, not a regular file"},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(fln.c_str(), 0600), 0); },
         "a FIFO, not a regular file"},
        {"64 KiB", [&] { put(fln, chain + std::string((64 << 10) - chain.size(), ' ')); }, ""},
        {"a byte more", [&] { put(fln, chain + std::string((64 << 10) + 1 - chain.size(), ' ')); },
         "larger than 65536 bytes"},
        {"50 MB", [&] { put(fln, chain + std::string(50 << 20, '\n')); },
         "larger than 65536 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears whatever the previous case left at the path, directory included.
        fs::remove_all(fln);
        c.make();
        const auto got = visor_config_result(fln);
        ASSERT_EQ(got.has_value(), c.error.empty());
        if (got) continue;
        EXPECT_THAT(got.error().msg, HasSubstr(c.error));
        EXPECT_THAT(got.error().msg, HasSubstr(fln));
        // A path where something other than a regular file stands must not be reported as absent.
        EXPECT_THAT(got.error().msg, testing::Not(HasSubstr("missing file")));
    }
}

// The output is "--chain", the chain, the command, then "--write-trades", "--write-order-statuses"
// and "--serve-eth-rpc" for the fields set in that order, and always "--replica-cmds-style" last.
// For example, {false, true, false, ActionsAndResponses} gives only "--write-order-statuses"
// before the style. Default commands give style "actions".
TEST(NodeArgs, FixedOrderWhateverTheFlags) {
    using S = ReplicaCmdsStyle;
    struct Case {
        QvChain chain;
        NodeCommand command;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {QvChain::Testnet,
         RunNonValidator{},
         {"--chain", "Testnet", "run-non-validator", "--replica-cmds-style", "actions"}},
        {QvChain::Mainnet,
         RunValidator{{true, true, true, S::RecentActions}},
         {"--chain", "Mainnet", "run-validator", "--write-trades", "--write-order-statuses",
          "--serve-eth-rpc", "--replica-cmds-style", "recent-actions"}},
        {QvChain::Local,
         RunNonValidator{{false, true, false, S::ActionsAndResponses}},
         {"--chain", "Local", "run-non-validator", "--write-order-statuses", "--replica-cmds-style",
          "actions-and-responses"}},
        {QvChain::Sandbox,
         RunValidator{},
         {"--chain", "Sandbox", "run-validator", "--replica-cmds-style", "actions"}},
        {QvChain::Sandbox,
         RunNonValidator{{true, false, true, S::Actions}},
         {"--chain", "Sandbox", "run-non-validator", "--write-trades", "--serve-eth-rpc",
          "--replica-cmds-style", "actions"}},
        {QvChain::Mainnet,
         RunValidator{{false, false, true, S::ActionsAndResponses}},
         {"--chain", "Mainnet", "run-validator", "--serve-eth-rpc", "--replica-cmds-style",
          "actions-and-responses"}},
    };
    // The expected arguments are joined into one line so a mismatch is readable.
    for (const auto& c : cases)
        EXPECT_EQ(node_args(c.chain, c.command), c.args)
            << fmt::format("{}", fmt::join(c.args, " "));
}

// The visor is a copy in bin/ of the target directory, started through a link in another
// directory that holds a different configuration.
TEST_F(VisorConfigTest, ConfigurationIsReadNextToTheLinkTarget) {
    // The real executable is dir_/install/bin/visor-probe, and dir_/elsewhere/visor-link points to
    // it.
    const fs::path target_dir = dir_ / "install" / "bin";
    const fs::path link_dir = dir_ / "elsewhere";
    fs::create_directories(target_dir);
    fs::create_directories(link_dir);
    const fs::path exe = target_dir / "visor-probe";
    // A copy, so the executable's own directory is target_dir rather than the build directory.
    fs::copy_file("/proc/self/exe", exe);
    fs::permissions(exe, fs::perms::owner_all);
    const fs::path link = link_dir / "visor-link";
    fs::create_symlink(exe, link);
    // A decoy Mainnet configuration beside the link: output naming Mainnet would show the link's
    // directory had been used.
    put(link_dir / "visor.json", R"({"chain": "Mainnet"})");
    const std::string fln = (target_dir / "visor.json").string();

    struct Case {
        std::optional<std::string> content;  // nothing: no file
        bool loads;
        std::vector<std::string> out;  // in standard output when it loads, else standard error
    };
    // The nested "chain" inside "unrelated" is ignored. Errors abort the probe and go to standard
    // error. A missing file is reported by fu::loadp_result with the target's path.
    const Case cases[] = {
        {R"({"chain": "Sandbox", "unrelated": {"chain": "Mainnet"}})", true, {fln + " Sandbox"}},
        {"{}", false, {"Throwing from binary cmd: ", fln, "missing field `chain`"}},
        {R"({"chain": "testnet"})", false, {fln, "unknown variant `testnet`"}},
        {std::nullopt, false, {"fu::loadp_result missing file " + fln}},
    };
    for (const auto& c : cases) {
        // The previous case's file is removed; the nothing case then leaves no file at all.
        fs::remove(fln);
        if (c.content) put(fln, *c.content);
        // The probe is started by the link path with only the probe variable set.
        const Run run = run_to_end({link.string()}, {std::string(k_probe_env) + "=1"});
        if (c.loads) {
            ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.err;
        } else {
            ASSERT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGABRT) << run.out;
            // The probe prints only after loading, so an abort leaves standard output empty.
            EXPECT_EQ(run.out, "");
        }
        for (const auto& part : c.out) EXPECT_THAT(c.loads ? run.out : run.err, HasSubstr(part));
    }
}

// The same rule in the built visor: a bad configuration beside the link's target stops start-up.
TEST_F(VisorConfigTest, VisorStopsOnABadConfigurationBesideItsTarget) {
    // The visor's location comes from the compile-time QV_BUILD_DIR; the test is skipped when it
    // is not built there.
    const fs::path built = QV_BUILD_DIR "/src/qv-visor";
    if (!fs::exists(built)) GTEST_SKIP() << "qv-visor is not built in " << QV_BUILD_DIR;
    const fs::path exe = dir_ / "install" / "qv-visor";
    fs::create_directories(exe.parent_path());
    fs::copy_file(built, exe);
    fs::permissions(exe, fs::perms::owner_all);
    const fs::path link = dir_ / "bin" / "visor";
    fs::create_directories(link.parent_path());
    fs::create_symlink(exe, link);
    // A valid Local configuration beside the link, and an invalid "testnet" one beside the target;
    // only the target's file should be read.
    put(link.parent_path() / "visor.json", R"({"chain": "Local"})");
    const std::string fln = (exe.parent_path() / "visor.json").string();
    put(fln, "{\n  \"chain\": \"testnet\"\n}\n");

    // Start-up is expected to stop with SIGABRT when the configuration beside the target fails to
    // load.
    const Run run = run_to_end({link.string(), "--skip-download", "run-non-validator"}, {});
    ASSERT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGABRT)
        << run.status << run.out << run.err;
    // The start message reaches standard output before loading. The error names the target's
    // configuration path in its fln field, along with the variant message.
    EXPECT_THAT(run.out, HasSubstr("starting visor"));
    EXPECT_THAT(run.err, HasSubstr("Throwing from binary cmd: "));
    EXPECT_THAT(run.err, HasSubstr("[fln: \"" + fln + "\"]"));
    EXPECT_THAT(run.err, HasSubstr("unknown variant `testnet`, expected one of `Local`, `Sandbox`, "
                                   "`Testnet`, `Mainnet`"));
}

}  // namespace
}  // namespace net_utils
