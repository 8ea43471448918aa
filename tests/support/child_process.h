// A test program that is its own second process: started with "--child", it
// runs the child's side, talking to the test a line at a time over its stdin
// and stdout.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <cstring>
#include <string>

namespace wytest {

class ChildProcess {
 public:
  // path: this program, by its build path (under valgrind /proc/self/exe is
  // valgrind itself).
  explicit ChildProcess(const char *path) {
    const gchar *argv[] = {path, "--child", nullptr};
    int in = -1, out = -1;
    GError *error = nullptr;
    started_ = g_spawn_async_with_pipes(nullptr, const_cast<gchar **>(argv), nullptr,
                                        G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid_, &in,
                                        &out, nullptr, &error);
    if (error) ADD_FAILURE() << error->message;
    g_clear_error(&error);
    if (!started_) return;
    to_ = fdopen(in, "w");
    from_ = fdopen(out, "r");
  }
  ~ChildProcess() {
    if (!started_) return;
    std::fclose(to_);  // the child sees the end of its input and ends
    std::fclose(from_);
    int status = 0;
    waitpid(pid_, &status, 0);
    g_spawn_close_pid(pid_);
  }
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;

  bool started() const { return started_; }

  // Writes one line and reads the answer's line; "" when none came.
  std::string ask(const std::string &line) {
    std::fprintf(to_, "%s\n", line.c_str());
    std::fflush(to_);
    char answer[256] = "";
    if (!std::fgets(answer, sizeof answer, from_)) return "";
    answer[std::strcspn(answer, "\n")] = '\0';
    return answer;
  }

 private:
  bool started_ = false;
  GPid pid_ = 0;
  FILE *to_ = nullptr;
  FILE *from_ = nullptr;
};

// The main() of such a program: the child's side or the tests.
inline int child_or_tests(int argc, char **argv, int (*child)()) {
  if (argc > 1 && std::strcmp(argv[1], "--child") == 0) return child();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

}  // namespace wytest
