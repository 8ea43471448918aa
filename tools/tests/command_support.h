// Runs the built wyevent command from tests, as a shell would.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace wytest {

struct Result {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out, err;
};

inline std::vector<gchar *> command_line(const std::vector<std::string> &args) {
  std::vector<gchar *> argv{const_cast<gchar *>(WYEVENT_COMMAND)};
  for (const std::string &arg : args) argv.push_back(const_cast<gchar *>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// The environment with WYEVENT_SERVICE set to service, or unset for "", and
// the NAME=VALUE settings of extra.
struct Environment {
  explicit Environment(const std::string &service, const std::vector<std::string> &extra = {})
      : env(g_get_environ()) {
    env = service.empty() ? g_environ_unsetenv(env, "WYEVENT_SERVICE")
                          : g_environ_setenv(env, "WYEVENT_SERVICE", service.c_str(), TRUE);
    for (const std::string &e : extra) {
      const std::size_t eq = e.find('=');
      env = g_environ_setenv(env, e.substr(0, eq).c_str(), e.c_str() + eq + 1, TRUE);
    }
  }
  ~Environment() { g_strfreev(env); }
  gchar **env;
};

// The service is the in-process one unless a test says otherwise, so that no
// daemon listening at a default socket of this machine joins in.
inline Result run(const std::vector<std::string> &args, const std::string &service = "embedded",
                  const std::vector<std::string> &extra_env = {}) {
  std::vector<gchar *> argv = command_line(args);
  Environment environment(service, extra_env);
  gchar *out = nullptr, *err = nullptr;
  gint wait_status = 0;
  GError *error = nullptr;
  Result result;
  if (!g_spawn_sync(nullptr, argv.data(), environment.env, G_SPAWN_DEFAULT, nullptr, nullptr, &out,
                    &err, &wait_status, &error)) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return result;
  }
  result.out = out;
  result.err = err;
  g_free(out);
  g_free(err);
  if (WIFEXITED(wait_status)) result.status = WEXITSTATUS(wait_status);
  return result;
}

// Reads fd until it ends or deadline (monotonic) passes; FALSE at the deadline.
inline bool read_some(int fd, std::string &into, gint64 deadline) {
  const gint64 left = (deadline - g_get_monotonic_time()) / G_TIME_SPAN_MILLISECOND;
  pollfd poller = {fd, POLLIN, 0};
  if (left <= 0 || poll(&poller, 1, static_cast<int>(left)) <= 0) return false;
  char buffer[4096];
  const ssize_t n = read(fd, buffer, sizeof buffer);
  if (n > 0) into.append(buffer, static_cast<size_t>(n));
  return n > 0;
}

inline gint64 deadline_in(int timeout_ms) {
  return g_get_monotonic_time() + timeout_ms * G_TIME_SPAN_MILLISECOND;
}

// A command running in the background, its output read as it comes.
class Background {
 public:
  explicit Background(const std::vector<std::string> &args,
                      const std::string &service = "embedded") {
    std::vector<gchar *> argv = command_line(args);
    Environment environment(service);
    GError *error = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, argv.data(), environment.env, G_SPAWN_DO_NOT_REAP_CHILD,
                                  nullptr, nullptr, &pid_, nullptr, &out_, &err_, &error)) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
    }
  }
  ~Background() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }

  // Reads stderr until it holds text; FALSE after timeout_ms or at its end.
  bool wait_for(const std::string &text, int timeout_ms = 20000) {
    const gint64 deadline = deadline_in(timeout_ms);
    while (result_.err.find(text) == std::string::npos)
      if (!read_some(err_, result_.err, deadline)) return false;
    return true;
  }

  // Waits for it to end by itself, reading all it writes; kills it after
  // timeout_ms (status -1).
  Result finish(int timeout_ms = 30000) {
    const gint64 deadline = deadline_in(timeout_ms);
    while (read_some(out_, result_.out, deadline)) {
    }
    while (read_some(err_, result_.err, deadline)) {
    }
    int wait_status = 0;
    if (g_get_monotonic_time() >= deadline) kill(pid_, SIGKILL);
    waitpid(pid_, &wait_status, 0);
    pid_ = 0;
    result_.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    return result_;
  }

  // Signals it and waits for it to end.
  Result stop(int signal_number) {
    kill(pid_, signal_number);
    return finish();
  }

  const std::string &err() const { return result_.err; }

 private:
  GPid pid_ = 0;
  int out_ = -1, err_ = -1;
  Result result_;
};

}  // namespace wytest
