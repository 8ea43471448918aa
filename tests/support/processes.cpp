/*
 * Spawns programs through GLib, follows them by pid and collects their end with waitpid.
 * Process::start stops whatever the object ran before; stop and ended both finish in reap, which
 * records the result and sets pid_ to 0, the mark that nothing runs. Output goes to a file that is
 * read afresh on each call of log, so wait_for_log can poll it while the child writes.
 * Daemon::start adds a pipe on which the child reports that it is ready.
 */
#include "processes.h"

#include <fcntl.h>
#include <glib/gstdio.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

namespace wytest {
namespace {

constexpr uid_t kNobody = 65534;

void remove_tree(const std::string &path) {
  if (GDir *dir = g_dir_open(path.c_str(), 0, nullptr)) {
    while (const gchar *name = g_dir_read_name(dir)) {
      const std::string child = path + "/" + name;
      // The directory test follows links, so links are excluded and merely unlinked; otherwise the
      // contents of a linked directory elsewhere would be deleted.
      if (g_file_test(child.c_str(), G_FILE_TEST_IS_DIR) &&
          !g_file_test(child.c_str(), G_FILE_TEST_IS_SYMLINK))
        remove_tree(child);
      else
        g_unlink(child.c_str());
    }
    g_dir_close(dir);
  }
  g_rmdir(path.c_str());
}

// In the child, just before it runs the program.
void become_nobody(gpointer) {
  // The group goes first: once the user is no longer root, it may not be changed. _exit skips the
  // exit handlers copied from the parent.
  if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(126);
}

}  // namespace

bool running_on_valgrind() {
#ifdef RUNNING_ON_VALGRIND
  return RUNNING_ON_VALGRIND;
#else
  return false;
#endif
}

TempDir::TempDir(const char *pattern) {
  gchar *path = g_dir_make_tmp(pattern, nullptr);
  // Without a directory the path is "", and the destructor then removes nothing.
  path_ = path ? path : "";
  g_free(path);
}

TempDir::~TempDir() {
  if (!path_.empty()) remove_tree(path_);
}

void TempDir::write(const std::string &name, const std::string &contents) const {
  g_file_set_contents(file(name).c_str(), contents.data(), static_cast<gssize>(contents.size()),
                      nullptr);
}

bool Process::start(const std::vector<std::string> &argv, const std::string &log,
                    const Launch &launch) {
  // pid_ is about to be overwritten, so an earlier child has to be reaped now.
  stop();
  log_ = log;
  // O_APPEND keeps what an earlier run wrote to the same log. -1 leaves the child this process's
  // output.
  const int out =
      log.empty() ? -1 : open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (!log.empty() && out < 0) return false;
  std::vector<gchar *> args;
  // The pointers borrow argv's strings, which must stay unchanged until the spawn.
  for (const std::string &a : argv) args.push_back(const_cast<gchar *>(a.c_str()));
  args.push_back(nullptr);
  gchar **environment = g_get_environ();
  for (const std::string &e : launch.env) {
    // Split at the first '=', so "A=b=c" sets A to "b=c".
    const auto eq = e.find('=');
    environment =
        g_environ_setenv(environment, e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), TRUE);
  }
  const gint source_fds[] = {launch.ready_fd};
  const gint target_fds[] = {3};
  GError *error = nullptr;
  // DO_NOT_REAP_CHILD leaves the child to waitpid in stop and ended. The descriptor count of 0
  // makes GLib ignore the two arrays when there is no ready_fd.
  const gboolean ok = g_spawn_async_with_pipes_and_fds(
      nullptr, args.data(), environment,
      GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH),
      launch.as_nobody ? become_nobody : nullptr, nullptr, -1, out, out, source_fds, target_fds,
      launch.ready_fd >= 0 ? 1 : 0, &pid_, nullptr, nullptr, nullptr, &error);
  if (out >= 0) close(out);
  g_strfreev(environment);
  if (!ok) {
    g_printerr("cannot start %s: %s\n", argv[0].c_str(), error->message);
    g_error_free(error);
    pid_ = 0;
    return false;
  }
  status_ = -1;
  signal_ = 0;
  return true;
}

void Process::reap(int status) {
  // Exit code 3 gives status 3 and signal 0; death by SIGKILL gives -1 and 9.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  g_spawn_close_pid(pid_);
  pid_ = 0;
}

void Process::stop(int signal) {
  if (pid_ <= 0) return;
  if (signal) kill(pid_, signal);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + kProcessWait;
  pid_t done;
  while ((done = waitpid(pid_, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  // Still running at the deadline. SIGKILL can't be caught, so the wait that follows may block.
  if (done == 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  reap(status);
}

bool Process::ended() {
  if (pid_ <= 0) return true;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
  reap(status);
  return true;
}

std::string Process::log() const {
  gchar *contents = nullptr;
  gsize length = 0;
  if (log_.empty() || !g_file_get_contents(log_.c_str(), &contents, &length, nullptr)) return {};
  std::string text(contents, length);
  g_free(contents);
  return text;
}

bool Process::wait_for_log(const std::string &text, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The log is read before the clock is checked, so text already there is found even with a zero
  // timeout.
  while (log().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

bool Daemon::start(const std::string &wyeventd, const std::string &socket, const std::string &log,
                   const std::vector<std::string> &options, const Launch &launch,
                   const std::vector<std::string> &wrap) {
  int ready[2];
  // Close-on-exec keeps both ends out of the child, except for the copy placed at descriptor 3.
  if (pipe2(ready, O_CLOEXEC) != 0) return false;
  std::vector<std::string> argv = wrap;
  for (const std::string &a :
       {wyeventd, std::string("--socket"), socket, std::string("--ready-fd"), std::string("3")})
    argv.push_back(a);
  argv.insert(argv.end(), options.begin(), options.end());
  Launch with_ready = launch;
  with_ready.ready_fd = ready[1];
  const bool started = Process::start(argv, log, with_ready);
  // With this end left open, read would not report the end of the pipe when the daemon dies, and
  // the loop would last until the deadline.
  close(ready[1]);
  // "READY=1\n" once it listens; the end of the pipe when it ends first.
  char buffer[16] = {};
  gsize got = 0;
  const auto deadline = std::chrono::steady_clock::now() + kProcessWait;
  // The message is 8 bytes and may come in pieces, say 3 and then 5. The zeroed buffer of 16 keeps
  // it terminated.
  while (started && got < 8) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p = {ready[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) break;
    const ssize_t n = read(ready[0], buffer + got, 8 - got);
    if (n <= 0) break;
    got += static_cast<gsize>(n);
  }
  close(ready[0]);
  // On false a started child may still run; stop or the destructor ends it.
  return started && std::string(buffer) == "READY=1\n";
}

}  // namespace wytest
