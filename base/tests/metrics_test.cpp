/*
 * Checks the visor's metrics through their free functions. Event recorders such as node_started,
 * health_checked and crit_msg_outcome set figures that render() writes as Prometheus text
 * exposition, and status_line() sums them up in one line. write_atomically and write_metrics_file
 * put that text on disk. Several tests expect exact totals, such as 10 suppressed messages or
 * 40000, so each one relies on starting from the figures a fresh visor shows.
 */
#include "metrics.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qv_test.hpp"

namespace base::metrics {
namespace {

namespace fs = std::filesystem;
using qv_test::put;
using qv_test::slurp;
using ::testing::HasSubstr;
using ::testing::Not;

// A fixed instant with a fraction of a second, so rendered times show whether the fraction is
// kept: t0 renders as 1736404316.123, and t0.plus_secs(-3600) as 1736400716.123.
const Time t0 = Time::from_parts(1736404316, 123000000);

class MetricsTest : public testing::Test {
  protected:
    // promtool's verdict on an exposition: its exit status and what it printed.
    static std::pair<int, std::string> promtool_check(const fs::path& file) {
        // The path is put in single quotes for the shell, and stderr is joined to stdout so that
        // `out` also holds what promtool complains about.
        const std::string cmd = "promtool check metrics < '" + file.string() + "' 2>&1";
        FILE* p = ::popen(cmd.c_str(), "r");
        EXPECT_NE(p, nullptr);
        std::string out;
        char buf[512];
        while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
        const int status = ::pclose(p);
        // -1 stands for a promtool that did not exit normally, for example one killed by a signal,
        // so such a run can never pass as status 0.
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
    }

    // Each test gets its own temporary directory; dir_ is declared after tmp_ so that tmp_ already
    // exists when dir_ is initialised from it.
    const qv_test::TempDir tmp_{"metrics-XXXXXX"};
    const fs::path dir_ = tmp_.path();
};

TEST_F(MetricsTest, AFreshVisorShowsOnlyWhatItKnows) {
    // Rendered before any event, so every line here is a default value.
    const std::string text = render();
    for (const char* line :
         {"qv_visor_node_up 0\n", "qv_visor_node_restarts_total 0\n",
          "qv_visor_active_binary_height 0\n",
          "qv_visor_critical_messages_total{outcome=\"failed\"} 0\n",
          "qv_visor_index_query_failures_total 0\n", "qv_visor_download_failures_total 0\n"})
        EXPECT_THAT(text, HasSubstr(line));
    // The commit label is the part of build_string() before its first '|' (the whole string if it
    // has none), and the version must be three dotted numbers.
    const std::string_view build = build_string();
    EXPECT_THAT(
        text,
        testing::ContainsRegex(fmt::format(
            "\nqv_visor_build_info\\{{version=\"[0-9]+\\.[0-9]+\\.[0-9]+\",commit=\"{}\"\\}} 1\n",
            build.substr(0, build.find('|')))));
    // Nothing observed yet is not the same as zero.
    for (const char* name :
         {"qv_visor_node_start_time_seconds", "qv_visor_remote_binary_height",
          "qv_visor_consensus_time_age_seconds", "qv_visor_memory_used_ratio",
          "qv_visor_start_time_seconds", "qv_visor_last_iteration_timestamp_seconds",
          "qv_visor_node_last_exit_code", "qv_visor_node_last_exit_signal", "qv_visor_node_height",
          "qv_visor_consensus_time_seconds", "qv_visor_last_index_success_timestamp_seconds",
          "qv_visor_last_update_timestamp_seconds"})
        EXPECT_THAT(text, Not(HasSubstr(name + std::string(" "))));
    // Every reason of a counter is there from the start, so that rates over it are 0, not empty.
    for (const char* line :
         {"qv_visor_node_starts_total{reason=\"first\"} 0\n",
          "qv_visor_node_starts_total{reason=\"low_memory\"} 0\n",
          "qv_visor_node_starts_total{reason=\"update\"} 0\n",
          "qv_visor_update_failures_total{reason=\"download\"} 0\n",
          "qv_visor_update_failures_total{reason=\"version_check\"} 0\n",
          "qv_visor_update_failures_total{reason=\"install\"} 0\n",
          "qv_visor_critical_messages_suppressed_total{reason=\"ignore_list\"} 0\n",
          "qv_visor_critical_messages_suppressed_total{reason=\"no_chat\"} 0\n"})
        EXPECT_THAT(text, HasSubstr(line));
    // No node_started call yet, so the summary has no pid to name.
    EXPECT_EQ(status_line(), "no node started yet");
}

TEST_F(MetricsTest, ValuesFollowTheEventsAndPassPromtool) {
    // Arguments: pid 4321, start time t0, 2 restarts, active binary height 7; the expected lines
    // below echo each of them.
    node_started(4321, t0, 2, 7);
    // The one-argument form sets only the remote height; the timed call further down also stamps
    // the last successful index query (t0+1 gives 1736404317.123).
    remote_binary_height(8);
    // Running, not stuck, memory fine, consensus time t0-90 seen at t0, memory 25% used; the age
    // is now minus consensus time, so it renders as 90.
    health_checked(true, false, false, t0.plus_secs(-90), t0, 0.25);
    index_query_failed();
    index_query_failed();
    download_failed();
    // These give sent 1 and failed 1, and suppressed 2 here plus 1 from crit_msg_suppressed below,
    // which adds to the outcome too, for 3.
    crit_msg_outcome(CritOutcome::Sent);
    crit_msg_outcome(CritOutcome::Suppressed);
    crit_msg_outcome(CritOutcome::Suppressed);
    crit_msg_outcome(CritOutcome::Failed);
    // visor_started(t0-3600) and heartbeat(t0+2) render as 1736400716.123 and 1736404318.123.
    visor_started(t0.plus_secs(-3600));
    heartbeat(t0.plus_secs(2));
    // One first start and two stuck ones; "dead" is never recorded, yet it is expected below at 0.
    node_spawned(StartReason::First);
    node_spawned(StartReason::Stuck);
    node_spawned(StartReason::Stuck);
    // A signalled end: the exit code renders as -1 and the signal as 9.
    node_ended(true, 9);
    remote_binary_height(8, t0.plus_secs(1));
    update_failed(UpdateFailure::Signature);
    update_installed(t0.plus_secs(-60));
    crit_msg_suppressed(CritSuppressed::RateLimit);
    // The same check with a node height of 1234 adds the height and the consensus time itself,
    // t0-90 = 1736404226.123.
    health_checked(true, false, false, t0.plus_secs(-90), t0, 0.25, 1234);
    const std::string text = render();
    for (const char* line :
         {"qv_visor_node_up 1\n",
          "qv_visor_node_restarts_total 2\n",
          "qv_visor_node_start_time_seconds 1736404316.123\n",
          "qv_visor_active_binary_height 7\n",
          "qv_visor_remote_binary_height 8\n",
          "qv_visor_consensus_time_age_seconds 90\n",
          "qv_visor_memory_used_ratio 0.25\n",
          "qv_visor_critical_messages_total{outcome=\"sent\"} 1\n",
          "qv_visor_critical_messages_total{outcome=\"suppressed\"} 3\n",
          "qv_visor_critical_messages_total{outcome=\"failed\"} 1\n",
          "qv_visor_index_query_failures_total 2\n",
          "qv_visor_download_failures_total 1\n",
          "qv_visor_start_time_seconds 1736400716.123\n",
          "qv_visor_last_iteration_timestamp_seconds 1736404318.123\n",
          "qv_visor_node_starts_total{reason=\"first\"} 1\n",
          "qv_visor_node_starts_total{reason=\"stuck\"} 2\n",
          "qv_visor_node_starts_total{reason=\"dead\"} 0\n",
          "qv_visor_node_last_exit_code -1\n",
          "qv_visor_node_last_exit_signal 9\n",
          "qv_visor_last_index_success_timestamp_seconds 1736404317.123\n",
          "qv_visor_last_update_timestamp_seconds 1736404256.123\n",
          "qv_visor_update_failures_total{reason=\"signature\"} 1\n",
          "qv_visor_update_failures_total{reason=\"checksum\"} 0\n",
          "qv_visor_node_height 1234\n",
          "qv_visor_consensus_time_seconds 1736404226.123\n",
          "qv_visor_critical_messages_suppressed_total{reason=\"rate_limit\"} 1\n",
          "# TYPE qv_visor_node_starts_total counter\n",
          "# TYPE qv_visor_last_iteration_timestamp_seconds gauge\n",
          "# TYPE qv_visor_node_restarts_total counter\n",
          "# TYPE qv_visor_memory_used_ratio gauge\n"})
        EXPECT_THAT(text, HasSubstr(line));

    // The test needs promtool on the PATH; it must exit 0 and print nothing at all, so warnings
    // fail too.
    const fs::path file = dir_ / "qv_visor.prom";
    put(file, text);
    const auto [code, out] = promtool_check(file);
    EXPECT_EQ(code, 0) << out << text;
    EXPECT_EQ(out, "") << text;

    // The node dies: down, and no state file readable any more, so no height nor time either.
    health_checked(false, false, false, std::nullopt, t0.plus_secs(5), 0.3);
    const std::string after = render();
    EXPECT_THAT(after, HasSubstr("qv_visor_node_up 0\n"));
    for (const char* name : {"qv_visor_consensus_time_age_seconds", "qv_visor_node_height",
                             "qv_visor_consensus_time_seconds"})
        EXPECT_THAT(after, Not(HasSubstr(name + std::string(" "))));
}

TEST_F(MetricsTest, LastExitSaysCodeOrSignal) {
    struct Case {
        bool signaled;
        int code_or_signal;
        const char* code;
        const char* signal;
    };
    // The cases run one after another on the same figures, so each node_ended must overwrite the
    // previous code and signal: a normal exit shows signal 0, a signal shows code -1.
    for (const Case& c : std::vector<Case>{{false, 0, "0", "0"},
                                           {false, 3, "3", "0"},
                                           {true, 9, "-1", "9"},
                                           {false, 255, "255", "0"}}) {
        node_ended(c.signaled, c.code_or_signal);
        const std::string text = render();
        EXPECT_THAT(text, HasSubstr(fmt::format("\nqv_visor_node_last_exit_code {}\n", c.code)));
        EXPECT_THAT(text,
                    HasSubstr(fmt::format("\nqv_visor_node_last_exit_signal {}\n", c.signal)));
    }
}

// Each reason counts on its own, and every suppressed message also counts as the outcome.
TEST_F(MetricsTest, SuppressedMessagesSayWhy) {
    struct Case {
        CritSuppressed reason;
        const char* label;
    };
    const std::vector<Case> cases{{CritSuppressed::IgnoreList, "ignore_list"},
                                  {CritSuppressed::RateLimit, "rate_limit"},
                                  {CritSuppressed::Chain, "chain"},
                                  {CritSuppressed::NoChat, "no_chat"}};
    // Reason i is recorded i+1 times, 1, 2, 3 and 4 in all, so the outcome total must be 1+2+3+4 =
    // 10.
    for (std::size_t i = 0; i < cases.size(); ++i)
        for (std::size_t n = 0; n <= i; ++n) crit_msg_suppressed(cases[i].reason);
    const std::string text = render();
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_THAT(text, HasSubstr(fmt::format(
                              "qv_visor_critical_messages_suppressed_total{{reason=\"{}\"}} {}\n",
                              cases[i].label, i + 1)));
    EXPECT_THAT(text, HasSubstr("qv_visor_critical_messages_total{outcome=\"suppressed\"} 10\n"));
}

TEST_F(MetricsTest, StatusLineNamesTheLastVerdict) {
    // Arguments: pid 4321, start t0, 3 restarts, height 7, as the line below spells out.
    node_started(4321, t0, 3, 7);
    EXPECT_EQ(status_line(),
              "node pid 4321, active_binary_height 7, n_restarts 3, health: not checked yet");
    struct Case {
        bool running, stuck, low_memory;
        std::string_view verdict;
    };
    // Both flags are joined as "stuck, low memory", and in the last case "stuck" wins over a node
    // that is not running.
    for (const Case& c : std::vector<Case>{{true, false, false, "healthy"},
                                           {false, false, false, "not running"},
                                           {true, true, false, "stuck"},
                                           {true, false, true, "low memory"},
                                           {true, true, true, "stuck, low memory"},
                                           {false, true, false, "stuck"}}) {
        // Each check replaces the verdict of the one before, so only the latest one must appear.
        health_checked(c.running, c.stuck, c.low_memory, t0, t0, 0.5);
        EXPECT_THAT(status_line(), testing::EndsWith(fmt::format("health: {}", c.verdict)))
            << c.verdict;
    }
}

TEST_F(MetricsTest, CountersLoseNothingAcrossThreads) {
    std::vector<std::thread> threads;
    // 4 threads of 10000 increments each; any lost update leaves the total below 40000.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 10000; ++i) crit_msg_outcome(CritOutcome::Suppressed);
        });
    for (auto& t : threads) t.join();
    EXPECT_THAT(render(), HasSubstr("{outcome=\"suppressed\"} 40000\n"));
}

TEST_F(MetricsTest, WriteReplacesTheFileInOneStep) {
    const fs::path file = dir_ / "qv_visor.prom";
    put(file, "old whole text\n");
    // A reader that opened the old file keeps reading the whole old text.
    std::ifstream reader(file);
    // With umask 077 a plainly created file would lack group and other read, so the 0644 expected
    // below cannot come from the umask.
    const mode_t old_umask = ::umask(077);
    const auto written = write_atomically(file.string(), "new whole text\n");
    ::umask(old_umask);
    ASSERT_TRUE(written.has_value()) << written.error().msg;
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), {}), "old whole text\n");
    EXPECT_EQ(slurp(file), "new whole text\n");
    // Readable by the exporter's user whatever the visor's umask; no temporary left behind.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
    // Exactly one entry: the target itself, with no temporary left.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

    // A missing directory fails with the system's error text and creates nothing.
    const auto missing = write_atomically((dir_ / "no-such-dir" / "m.prom").string(), "x");
    ASSERT_FALSE(missing.has_value());
    EXPECT_THAT(missing.error().msg, HasSubstr("No such file or directory"));
}

// The file's own name and the temporary one beside it: a link planted at either is never
// followed, and what is not a regular file is left as it is.
TEST_F(MetricsTest, WriteNeverFollowsALinkNorReplacesWhatIsNotAFile) {
    const fs::path file = dir_ / "qv_visor.prom";
    const fs::path victim = dir_ / "victim";
    put(victim, "precious\n");
    fs::create_symlink(victim, file.string() + ".tmp");
    ASSERT_TRUE(write_atomically(file.string(), "figures\n").has_value());
    EXPECT_EQ(slurp(file), "figures\n");
    EXPECT_EQ(slurp(victim), "precious\n");
    EXPECT_TRUE(fs::is_symlink(file.string() + ".tmp"));

    struct Case {
        const char* name;
        std::function<bool(const std::string&)> make;  // false: the host refuses the kind
        fs::file_type kind;
        const char* error;
    };
    const std::vector<Case> cases{
        {"a FIFO", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600) == 0; },
         fs::file_type::fifo, "a FIFO, not a regular file"},
        {"a device",
         [](const std::string& p) {
             return ::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0;
         },
         fs::file_type::character, "a character device, not a regular file"},
        {"a directory", [](const std::string& p) { return fs::create_directory(p); },
         fs::file_type::directory, "a directory, not a regular file"},
        {"a link",
         [&](const std::string& p) {
             fs::create_symlink(victim, p);
             return true;
         },
         fs::file_type::symlink, "a symbolic link, not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (dir_ / c.name).string();
        // A kind the host refuses to make, for example a device without privilege, skips its case.
        if (!c.make(path)) continue;
        const auto written = write_atomically(path, "figures\n");
        ASSERT_FALSE(written.has_value());
        EXPECT_THAT(written.error().msg, HasSubstr(c.error));
        // symlink_status looks at the entry itself, so a link that has been replaced or followed
        // would show up here.
        EXPECT_EQ(fs::symlink_status(path).type(), c.kind);
        EXPECT_EQ(slurp(victim), "precious\n");
    }
    // Nothing of the refused writes stays behind.
    for (const auto& e : fs::directory_iterator(dir_))
        EXPECT_THAT(e.path().filename().string(), Not(HasSubstr(".tmp."))) << e.path();
}

// An empty path means no metrics file: nothing is created.
TEST_F(MetricsTest, WriteMetricsFileOnlyWhenAskedAndQuietOnRepeatedFailures) {
    const fs::path file = dir_ / "qv_visor.prom";
    write_metrics_file("");
    EXPECT_TRUE(fs::is_empty(dir_));

    node_started(99, t0, 1, 0);
    write_metrics_file(file);
    // The file holds exactly what render() gives at that moment.
    EXPECT_EQ(slurp(file), render());

    const fs::path bad = dir_ / "gone" / "qv_visor.prom";
    testing::internal::CaptureStdout();
    write_metrics_file(bad);
    write_metrics_file(bad);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("could not write the metrics file"));
    // Two failures on the same bad path print the message only once: its first and last positions
    // in the output are the same.
    EXPECT_EQ(out.find("could not write"), out.rfind("could not write")) << out;
}

}  // namespace
}  // namespace base::metrics
