/*
 * Helpers for chat-alert tests. TestCa calls the openssl command through `sh` to make a
 * self-signed CA and sign server certificates; each `Leaf` it issues holds the certificate and key
 * paths that a ChatSink passes to its child. ChatSink starts the sink with `posix_spawn`, learns
 * its port from a file the child writes, reads recorded requests back from a JSON-lines file, and
 * kills and reaps the child when stopped or destroyed. RefusingPort keeps a bound loopback socket
 * that never listens, which yields a port where connections fail.
 */
#pragma once
// Test helpers for chat alerts: a private CA and server certificates made with the openssl
// command, and the HTTPS chat sink (tests/servers/chat_sink.py) run as a real
// child process on 127.0.0.1.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv_test.hpp"

// Declared so that `posix_spawn` hands the test's own environment to the sink.
extern char** environ;

namespace qv_test {

// Runs a command through /bin/sh; throws when it does not exit with 0.
inline void sh(const std::string& cmd) {
    const int status = std::system(cmd.c_str());
    // `std::system` gives -1 when no shell could be started and a wait status otherwise, so death
    // by a signal counts as a failure just as a nonzero exit does.
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("command failed: " + cmd);
}

// A CA of its own, kept in `dir`/<name>-ca.pem, and server certificates it signs.
class TestCa {
  public:
    TestCa(const std::string& dir, const std::string& name) : dir_(dir), name_(name) {
        // `name`, and `leaf` in `issue`, go into the command as they stand, so each must be a
        // single shell word; the paths are quoted.
        sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
           " -subj /CN=" +
           name + "-ca -keyout " + sh_quote(ca_key()) + " -out " + sh_quote(ca_pem()) +
           " 2>/dev/null");
    }
    std::string ca_pem() const { return dir_ + "/" + name_ + "-ca.pem"; }
    std::string ca_key() const { return dir_ + "/" + name_ + "-ca.key"; }

    struct Leaf {
        std::string cert, key;
    };
    // A server certificate whose subjectAltName is `san` (for example "IP:127.0.0.1").
    Leaf issue(const std::string& leaf, const std::string& san) const {
        Leaf out{dir_ + "/" + leaf + ".pem", dir_ + "/" + leaf + ".key"};
        const std::string csr = dir_ + "/" + leaf + ".csr", ext = dir_ + "/" + leaf + ".ext";
        // The subjectAltName reaches `openssl x509 -req` only through this extension file.
        replace_file(ext, "subjectAltName=" + san + "\n");
        sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" + leaf +
           " -keyout " + sh_quote(out.key) + " -out " + sh_quote(csr) + " 2>/dev/null");
        // `-CAcreateserial` makes the CA's serial file on first use; issuing the same `leaf` name
        // again overwrites that leaf's files.
        sh("openssl x509 -req -days 2 -in " + sh_quote(csr) + " -CA " + sh_quote(ca_pem()) +
           " -CAkey " + sh_quote(ca_key()) + " -CAcreateserial -extfile " + sh_quote(ext) +
           " -out " + sh_quote(out.cert) + " 2>/dev/null");
        return out;
    }

  private:
    std::string dir_, name_;
};

// The chat sink as a child process; killed and reaped at the end.
class ChatSink {
  public:
    struct Options {
        double delay = 0.0;
        std::optional<std::string> body;
        int status = 200;
        // Answer this many bytes instead of `body`.
        std::size_t body_bytes = 0;
    };

    ChatSink(const std::string& dir, const TestCa::Leaf& leaf, Options opts)
        : record_(dir + "/requests-" + std::to_string(counter()) + ".jsonl") {
        const std::string port_file = record_ + ".port";
        const std::string log = record_ + ".log";
        std::vector<std::string> args{
            python(),
            build_cache_value("CMAKE_HOME_DIRECTORY") + "/tests/servers/chat_sink.py",
            "--cert",
            leaf.cert,
            "--key",
            leaf.key,
            "--record",
            record_,
            "--port-file",
            port_file,
            "--delay",
            std::to_string(opts.delay)};
        if (opts.body) {
            args.push_back("--body");
            args.push_back(*opts.body);
        }
        args.push_back("--status");
        args.push_back(std::to_string(opts.status));
        if (opts.body_bytes > 0) {
            args.push_back("--body-bytes");
            args.push_back(std::to_string(opts.body_bytes));
        }
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Standard output is dropped and standard error goes to the log, which is quoted in the
        // exception when the start fails.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("cannot start the chat sink");

        // The wait also ends if the child exits; `alive` then reaps it and clears `pid_`.
        const bool up = poll_until([&] { return std::filesystem::exists(port_file) || !alive(); });
        // Checked again because the poll can end on the child's exit instead of on the port file.
        if (!up || !alive()) throw std::runtime_error("chat sink did not start: " + slurp(log));
        // `std::stoi` throws on a port file with no leading number.
        port_ = std::stoi(slurp(port_file));
    }
    ~ChatSink() { stop(); }
    ChatSink(const ChatSink&) = delete;
    ChatSink& operator=(const ChatSink&) = delete;

    int port() const { return port_; }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

    // Every request recorded so far.
    std::vector<nlohmann::json> requests() const {
        std::vector<nlohmann::json> out;
        // Blank lines are skipped; each other line must parse as JSON, or `parse` throws.
        std::istringstream in(slurp(record_));
        std::string line;
        while (std::getline(in, line))
            if (!line.empty()) out.push_back(nlohmann::json::parse(line));
        return out;
    }
    bool wait_requests(std::size_t n, std::chrono::milliseconds deadline = 20s) const {
        // Each poll reads and parses the whole record again; the result is true once at least `n`
        // requests are there.
        return poll_until([&] { return requests().size() >= n; }, deadline);
    }

    // Ends the sink, dropping any connection it holds.
    void stop() {
        // `pid_` is -1 once stopped or reaped, so `stop` runs once, and the destructor after an
        // explicit `stop` does nothing.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        // Retried on EINTR so the killed child is reaped and not left as a zombie.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

    // The value of a header, names compared without regard to case.
    static std::optional<std::string> header(const nlohmann::json& request, std::string_view name) {
        // `headers` holds [name, value] pairs; the first name that matches wins, and `at` throws
        // when `headers` is absent.
        for (const auto& pair : request.at("headers")) {
            const auto k = pair.at(0).get<std::string>();
            if (k.size() == name.size() &&
                std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) ==
                           std::tolower(static_cast<unsigned char>(b));
                }))
                return pair.at(1).get<std::string>();
        }
        return std::nullopt;
    }

  private:
    static int counter() {
        static int n = 0;
        return n++;
    }
    static std::string python() {
        return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    }
    bool alive() {
        int status = 0;
        // With WNOHANG, 0 means still running; only a return of `pid_` means the child ended. That
        // clears `pid_`, so `stop` skips it.
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }

    std::string record_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// A loopback port on which nothing listens: the socket is bound but never listens, so every
// connection attempt is refused for as long as this object lives.
class RefusingPort {
  public:
    RefusingPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zero-initialised port makes `bind` pick a free port, which `getsockname` then reads
        // back.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("cannot bind a loopback port");
        // The port comes in network byte order.
        port_ = ntohs(addr.sin_port);
    }
    // Closing frees the port, and another socket may then take it.
    ~RefusingPort() { ::close(fd_); }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

  private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace qv_test
