// Runs a command against a wyeventd of its own, in a temporary directory:
//   with_wyeventd WYEVENTD COMMAND [ARGUMENTS...]
// The command sees WYEVENT_SERVICE=unix:DIR/socket (and WYEVENTD_SOCKET=DIR/socket);
// the daemon is stopped and the directory removed however the command ends.
// Its exit status is the command's; the daemon's log is shown when it fails.
#include <glib-unix.h>
#include <stdio.h>

#include "processes.h"

namespace {

wytest::Process *command = nullptr;

// Passed on to the command, which ends; the daemon is then stopped as usual.
gboolean forward(gpointer signal) {
  if (command && command->running()) kill(command->pid(), GPOINTER_TO_INT(signal));
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: with_wyeventd WYEVENTD COMMAND [ARGUMENTS...]\n");
    return 2;
  }
  wytest::TempDir dir("wyeventd.XXXXXX");
  if (dir.path().empty()) return 1;
  const std::string socket = dir.file("socket");
  wytest::Daemon daemon;
  if (!daemon.start(argv[1], socket, dir.file("log"))) {
    std::fprintf(stderr, "with_wyeventd: wyeventd did not start:\n%s", daemon.log().c_str());
    return 1;
  }
  wytest::Process run;
  command = &run;
  g_unix_signal_add(SIGINT, forward, GINT_TO_POINTER(SIGINT));
  g_unix_signal_add(SIGTERM, forward, GINT_TO_POINTER(SIGTERM));
  if (!run.start(
          std::vector<std::string>(argv + 2, argv + argc), "",
          wytest::Launch{.env = {"WYEVENT_SERVICE=unix:" + socket, "WYEVENTD_SOCKET=" + socket}}))
    return 1;
  // The signals reach forward() from the default context while the command runs.
  while (!run.ended()) {
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(2000);
  }
  command = nullptr;
  const int code = run.exit_signal() ? 128 + run.exit_signal() : run.exit_status();
  if (code != 0) std::fprintf(stderr, "with_wyeventd: wyeventd's log:\n%s", daemon.log().c_str());
  return code;
}
