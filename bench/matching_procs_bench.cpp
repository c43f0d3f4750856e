// One process-table scan of procs_named against `pgrep -f` on the same table, filled with about
// 2,000 idle processes that this program starts and ends itself.

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "qv_proc.hpp"
#include "system.hpp"

namespace {

// The program name of every idle process (its first word), and of nothing else on the host.
const std::string k_marker = fmt::format("qvbench{}idle", ::getpid());
// A program no process runs: the common case when the visor looks for a stray node.
const std::string k_absent = fmt::format("qvbench{}absent", ::getpid());
constexpr int k_idle_count = 2000;

std::vector<pid_t> g_idle;

void wait_child(pid_t pid) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// An idle process that also dies with this program if it is killed before ending them.
pid_t start_idle() {
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(1);
        const std::string arg0 = k_marker;
        char* argv[] = {const_cast<char*>(arg0.c_str()), const_cast<char*>("3600"), nullptr};
        ::execvp("sleep", argv);
        ::_exit(127);
    }
    return pid;
}

void end_idle() {
    for (const pid_t pid : g_idle) ::kill(pid, SIGKILL);
    for (const pid_t pid : g_idle) wait_child(pid);
    g_idle.clear();
}

std::size_t process_count() {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        n += name.find_first_not_of("0123456789") == std::string::npos ? 1 : 0;
    }
    return n;
}

void BM_procs_named(benchmark::State& state, const std::string& keyword, std::size_t expect) {
    for (auto _ : state) {
        const auto m = net_utils::procs_named({keyword});
        if (m.size() != expect) {
            state.SkipWithError(
                fmt::format("found {} processes, expected {}", m.size(), expect).c_str());
            break;
        }
        benchmark::DoNotOptimize(m);
    }
}

void BM_pgrep_f(benchmark::State& state, const std::string& keyword, int expect_status) {
    for (auto _ : state) {
        const int status = qv_proc::run_to_end({"pgrep", "-f", keyword});
        if (status != expect_status) {
            state.SkipWithError(fmt::format("pgrep -f exited {}", status).c_str());
            break;
        }
    }
}

// What any external command costs before it reads a single process.
void BM_spawn_true(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(qv_proc::run_to_end({"true"}));
}

BENCHMARK_CAPTURE(BM_procs_named, all_idle_match, k_marker, k_idle_count)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_pgrep_f, all_idle_match, k_marker, 0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_procs_named, none_match, k_absent, 0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_pgrep_f, none_match, k_absent, 1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_spawn_true)->Unit(benchmark::kMillisecond)->UseRealTime();

// Prints the usual table and keeps each benchmark's mean time for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> ms;
    SummaryReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs)
            if (!r.error_occurred && r.run_type == Run::RT_Iteration)
                ms[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    for (int i = 0; i < k_idle_count; ++i) {
        const pid_t pid = start_idle();
        if (pid < 0) {
            std::perror("fork");
            end_idle();
            return 1;
        }
        g_idle.push_back(pid);
    }
    // Every idle process must carry the marker before anything is timed.
    for (int tries = 0; net_utils::procs_named({k_marker}).size() < g_idle.size(); ++tries) {
        if (tries == 2000) {
            std::fprintf(stderr, "the idle processes did not all start\n");
            end_idle();
            return 1;
        }
        ::usleep(5000);
    }
    std::printf("process table: %zu processes, %d of them idle benchmark processes\n",
                process_count(), k_idle_count);

    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    end_idle();

    std::printf("\n");
    for (const char* which : {"all_idle_match", "none_match"}) {
        const auto ours = reporter.ms.find(fmt::format("BM_procs_named/{}", which));
        const auto theirs = reporter.ms.find(fmt::format("BM_pgrep_f/{}", which));
        if (ours == reporter.ms.end() || theirs == reporter.ms.end()) continue;
        std::printf("%-15s procs_named %8.3f ms   pgrep -f %8.3f ms   ratio %.3f\n", which,
                    ours->second, theirs->second, ours->second / theirs->second);
    }
    return 0;
}
