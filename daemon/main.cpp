// wyeventd: the event service shared by every application of the machine.
// One process, one GLib main loop; clients reach it over a Unix socket
// (docs/protocol.md) through libevent2.so with WYEVENT_SERVICE=unix:PATH.
#include <glib.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "daemon.h"

namespace {

std::string default_socket() {
  if (getuid() == 0) return "/run/wyevent/socket";
  const gchar *runtime = g_getenv("XDG_RUNTIME_DIR");
  g_autofree gchar *path = g_build_filename(runtime && *runtime ? runtime : g_get_tmp_dir(),
                                            "wyevent", "socket", nullptr);
  return path;
}

// SIGTERM and SIGINT are handled by the main loop's g_unix_signal_add
// sources alone. They reach the process on one thread only, which waits in
// poll() and does nothing else: ThreadSanitizer defers a signal that lands
// on a thread doing work until that thread's next call into it, and a
// deferred SIGTERM could be lost, leaving the daemon running; on a thread
// that is always waiting it is handled as it comes. Called first, before any
// other thread exists, so that every later one inherits the blocked mask.
void receive_signals_on_a_waiting_thread() {
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  std::thread([ending] {
    pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
    for (;;) poll(nullptr, 0, -1);
  }).detach();
}

}  // namespace

int main(int argc, char **argv) {
  receive_signals_on_a_waiting_thread();
  wyd::Options options;
  g_autofree gchar *socket_path = nullptr;
  g_autofree gchar *templates = nullptr;
  g_autofree gchar *group = nullptr;
  gint ready_fd = -1;
  gint64 max_buffer = wyd::kDefaultMaxBuffer;
  gboolean version = FALSE;
  GOptionEntry entries[] = {
      {"version", 'V', 0, G_OPTION_ARG_NONE, &version, "Print the version and exit", nullptr},
      {"socket", 0, 0, G_OPTION_ARG_FILENAME, &socket_path,
       "Listen on PATH (default $XDG_RUNTIME_DIR/wyevent/socket, /run/wyevent/socket as root)",
       "PATH"},
      {"ready-fd", 0, 0, G_OPTION_ARG_INT, &ready_fd, "Write READY=1 to fd N once ready", "N"},
      {"templates", 0, 0, G_OPTION_ARG_FILENAME, &templates,
       "Load templates from FILE (a key file, one group per template)", "FILE"},
      {"max-buffer", 0, 0, G_OPTION_ARG_INT64, &max_buffer,
       "Stop reading from those who write to a client with more than BYTES unread (default 1 MiB)",
       "BYTES"},
      {"allow-group", 0, 0, G_OPTION_ARG_STRING, &group,
       "Also accept clients of group G (name or number)", "G"},
      {},
  };
  g_autoptr(GOptionContext) context = g_option_context_new("- the event service daemon");
  g_option_context_set_summary(
      context,
      "Runs in the foreground, logs to stderr and says \"wyeventd: ready on PATH\" when ready.\n"
      "Clients find it at the default socket, or choose it with WYEVENT_SERVICE=unix:PATH.\n"
      "A socket passed in LISTEN_FDS is used instead of --socket. The socket's directory is\n"
      "made 0750, the socket 0660; the daemon's uid and root may connect, and members of\n"
      "--allow-group. SIGTERM or SIGINT end it: every client is told and the socket file is\n"
      "removed.");
  g_option_context_add_main_entries(context, entries, nullptr);
  g_autoptr(GError) error = nullptr;
  if (!g_option_context_parse(context, &argc, &argv, &error)) {
    g_printerr("wyeventd: %s\n", error->message);
    return 2;
  }
  if (version) {
    g_print("wyeventd %s\n", WYEVENT_VERSION);
    return 0;
  }
  if (argc > 1) {
    g_printerr("wyeventd: unexpected argument \"%s\"\n", argv[1]);
    return 2;
  }
  if (max_buffer < 4096) {
    g_printerr("wyeventd: --max-buffer takes at least 4096 bytes\n");
    return 2;
  }
  options.max_buffer = static_cast<std::size_t>(max_buffer);
  options.socket = socket_path ? socket_path : default_socket();
  options.ready_fd = ready_fd;
  if (templates) options.templates = templates;
  if (group) {
    gchar *end = nullptr;
    guint64 gid = g_ascii_strtoull(group, &end, 10);
    if (end && !*end && end != group) {
      options.allow_group = static_cast<gid_t>(gid);
    } else if (const struct group *g = getgrnam(group)) {
      options.allow_group = g->gr_gid;
    } else {
      g_printerr("wyeventd: no group \"%s\"\n", group);
      return 2;
    }
  }
  return wyd::run(std::move(options));
}
