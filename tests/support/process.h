// Test support: runs a program as a child process with a chosen
// environment, feeds its standard input, captures its standard output and
// error, and bounds every wait (the default bounds stretch with
// VORN_TEST_TIME_SCALE, support/timing.h). A child still running when the
// object goes away is killed.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/timing.h"

extern char** environ;

namespace vorn::testing {

struct ProcessOptions {
  // Variables set in the child; an empty optional unsets the variable.
  std::map<std::string, std::optional<std::string>> env;
  // Every VORN_* variable of the test's own environment is removed first.
  bool clear_vorn_env = true;
  // RLIMIT_NOFILE for the child, when set.
  std::optional<rlim_t> nofile;
  // RLIMIT_NPROC for the child, when set (it binds only a child that is not
  // root: see run_as).
  std::optional<rlim_t> nproc;
  // The user and group the child runs as (a root test drops privileges in
  // the child before exec); when dropping fails the child exits with 126.
  std::optional<std::pair<uid_t, gid_t>> run_as;
  // Text written to the child's standard input (then closed).
  std::string stdin_text;
  // Keeps the child's standard input open for WriteStdin() and CloseStdin()
  // instead (stdin_text is then not written).
  bool keep_stdin = false;
};

inline ProcessOptions WithEnv(std::map<std::string, std::optional<std::string>> env) {
  ProcessOptions o;
  o.env = std::move(env);
  return o;
}

class Process {
 public:
  Process(const std::string& path, const std::vector<std::string>& args, ProcessOptions opts = {}) {
    int err_pipe[2], out_pipe[2], in_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(in_pipe, O_CLOEXEC) != 0)
      return;
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      std::string key = kv.substr(0, kv.find('='));
      if (opts.clear_vorn_env && key.rfind("VORN_", 0) == 0) continue;
      if (opts.env.count(key)) continue;
      env_strings.push_back(kv);
    }
    for (auto& [k, v] : opts.env)
      if (v) env_strings.push_back(k + "=" + *v);
    std::vector<char*> envp, argv;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> all = {path};
    all.insert(all.end(), args.begin(), args.end());
    for (auto& s : all) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in_pipe[0], 0);
      ::dup2(out_pipe[1], 1);
      ::dup2(err_pipe[1], 2);
      if (opts.nofile) {
        rlimit rl{*opts.nofile, *opts.nofile};
        ::setrlimit(RLIMIT_NOFILE, &rl);
      }
      if (opts.nproc) {
        rlimit rl{*opts.nproc, *opts.nproc};
        ::setrlimit(RLIMIT_NPROC, &rl);
      }
      if (opts.run_as) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(opts.run_as->second) != 0 || ::setuid(opts.run_as->first) != 0)
          ::_exit(126);
      }
      ::execve(path.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(err_pipe[1]);
    ::close(out_pipe[1]);
    ::close(in_pipe[0]);
    if (opts.keep_stdin) {
      in_fd_ = in_pipe[1];
    } else {
      if (!opts.stdin_text.empty()) {
        ssize_t n = ::write(in_pipe[1], opts.stdin_text.data(), opts.stdin_text.size());
        (void)n;
      }
      ::close(in_pipe[1]);
    }
    err_fd_ = err_pipe[0];
    out_fd_ = out_pipe[0];
    reader_ = std::thread([this] { Pump(); });
  }

  ~Process() {
    CloseStdin();
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(5));
    }
    if (reader_.joinable()) reader_.join();
    if (err_fd_ >= 0) ::close(err_fd_);
    if (out_fd_ >= 0) ::close(out_fd_);
  }
  Process(const Process&) = delete;

  int pid() const { return pid_; }

  std::string Stderr() {
    std::lock_guard lock(mu_);
    return err_;
  }
  std::string Stdout() {
    std::lock_guard lock(mu_);
    return out_;
  }

  // Waits until standard error contains `needle`.
  bool WaitForStderr(const std::string& needle, std::chrono::milliseconds timeout = Scaled(std::chrono::seconds(10))) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (Stderr().find(needle) != std::string::npos) return true;
      if (status_ || Exited()) return Stderr().find(needle) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  void Signal(int sig) {
    if (!status_) ::kill(pid_, sig);
  }

  // Writes all of `data` to standard input (kept open with keep_stdin),
  // blocking while the pipe is full; false once the child stops reading.
  bool WriteStdin(const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(in_fd_, data.data() + off, data.size() - off);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
  void CloseStdin() {
    if (in_fd_ >= 0) ::close(in_fd_);
    in_fd_ = -1;
  }

  // Checks `pred` every few milliseconds until it holds or `timeout` passes;
  // returns pred(). Output keeps being collected meanwhile.
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // The exit status (128 + signal number for a signal), or nothing if the
  // process is still running after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout = Scaled(std::chrono::seconds(10))) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      if (Exited()) break;
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (reader_.joinable()) reader_.join();
    return status_;
  }

 private:
  bool Exited() {
    if (status_) return true;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r != pid_) return false;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return true;
  }

  void Pump() {
    pollfd fds[2] = {{err_fd_, POLLIN, 0}, {out_fd_, POLLIN, 0}};
    int open = 2;
    char buf[4096];
    while (open > 0) {
      if (::poll(fds, 2, 1000) < 0) break;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          fds[i].fd = -1;
          --open;
          continue;
        }
        std::lock_guard lock(mu_);
        (i == 0 ? err_ : out_).append(buf, static_cast<std::size_t>(n));
      }
    }
  }

  pid_t pid_ = -1;
  int in_fd_ = -1;
  int err_fd_ = -1;
  int out_fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::string err_;
  std::string out_;
  std::optional<int> status_;
};

// The path of a program built by this project.
inline std::string BuiltProgram(const std::string& relative) { return std::string(VORN_BINARY_DIR) + "/" + relative; }

}  // namespace vorn::testing
