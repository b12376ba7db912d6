// Test support: a child process with pipes on its standard input, output
// and error. Every wait is bounded; a child still running when the object
// goes away is killed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorn::testing {

class Process {
 public:
  // Starts `argv[0]` (a path) with the given arguments. Returns nullptr when
  // the fork fails; an exec failure shows as exit status 127.
  static std::unique_ptr<Process> Start(const std::vector<std::string>& argv) {
    int in[2], out[2], err[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) return nullptr;
    pid_t pid = ::fork();
    if (pid < 0) return nullptr;
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    std::unique_ptr<Process> p(new Process());
    p->pid_ = pid;
    p->stdin_ = in[1];
    p->stdout_ = out[0];
    p->stderr_ = err[0];
    ::fcntl(p->stdout_, F_SETFL, O_NONBLOCK);
    ::fcntl(p->stderr_, F_SETFL, O_NONBLOCK);
    return p;
  }

  ~Process() {
    CloseStdin();
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
    if (stderr_ >= 0) ::close(stderr_);
  }

  bool WriteStdin(const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(stdin_, data.data() + off, data.size() - off);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
  void CloseStdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  void Signal(int sig) {
    if (!status_) ::kill(pid_, sig);
  }

  // Collects output until `pred` holds or `timeout` passes; returns pred().
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      Pump(std::min<long>(left.count(), 20));
      Reap();
    }
    return true;
  }

  // Waits for the exit; the exit status (128 + signal when killed by one),
  // or nothing when it is still running after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    WaitFor([&] { return status_.has_value(); }, timeout);
    if (status_) Pump(0);  // what is left in the pipes
    return status_;
  }

  const std::string& out() {
    Pump(0);
    return out_;
  }
  const std::string& err() {
    Pump(0);
    return err_;
  }

 private:
  Process() = default;

  void Pump(long timeout_ms) {
    pollfd fds[2] = {{stdout_, POLLIN, 0}, {stderr_, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(timeout_ms)) <= 0) return;
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      for (;;) {
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) break;
        (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  void Reap() {
    if (status_) return;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
  }

  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
  std::string out_, err_;
  std::optional<int> status_;
};

}  // namespace vorn::testing
