// Processes for tests and benchmarks: a temporary directory, a child process
// with its output in a log file, and wyeventd on a socket of its own, ready
// once started. Everything started is stopped by the destructors. GLib only,
// so that every suite and benchmark can use it.
#pragma once

#include <glib.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace wytest {

using namespace std::chrono_literals;
// Generous: the suites also run under sanitizers and valgrind on two cores.
constexpr auto kProcessWait = 60s;

// Whether this process runs under valgrind, where every process is many
// times slower.
bool running_on_valgrind();

// A directory removed with its contents at the end.
class TempDir {
 public:
  explicit TempDir(const char *pattern = "wyevent-test-XXXXXX");
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }
  void write(const std::string &name, const std::string &contents) const;

 private:
  std::string path_;
};

// How a child starts, beside its command line.
struct Launch {
  std::vector<std::string> env;  // NAME=VALUE added to this process's environment
  bool as_nobody = false;        // its user and group become nobody's (as root)
  int ready_fd = -1;             // handed to the child as descriptor 3
};

// One child process; its stdout and stderr go to a log file, or stay this
// process's where the log is "".
class Process {
 public:
  Process() = default;
  ~Process() { stop(); }
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;

  bool start(const std::vector<std::string> &argv, const std::string &log,
             const Launch &launch = {});
  bool start(const std::vector<std::string> &argv, const std::string &log,
             const std::vector<std::string> &env) {
    return start(argv, log, Launch{.env = env});
  }
  // Sends the signal (0: none, it ends by itself) and reaps the process,
  // with SIGKILL after kProcessWait.
  void stop(int signal = SIGTERM);
  // Whether it has ended, reaping it if so; never waits.
  bool ended();
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The exit status once stopped, -1 before or when killed by a signal.
  int exit_status() const { return status_; }
  // Its signal when a signal ended it, 0 otherwise.
  int exit_signal() const { return signal_; }
  std::string log() const;
  // Polls the log until it holds text.
  bool wait_for_log(const std::string &text,
                    std::chrono::milliseconds timeout = kProcessWait) const;

 private:
  void reap(int status);

  GPid pid_ = 0;
  int status_ = -1;
  int signal_ = 0;
  std::string log_;
};

// wyeventd on socket, started with --ready-fd: start() returns true once it
// says it is ready, false when it ends first (its exit status and log then
// say why) or cannot start. options follow "--socket SOCKET"; wrap is a
// command the daemon runs under (valgrind, for instance).
class Daemon : public Process {
 public:
  bool start(const std::string &wyeventd, const std::string &socket, const std::string &log,
             const std::vector<std::string> &options = {}, const Launch &launch = {},
             const std::vector<std::string> &wrap = {});
};

}  // namespace wytest
