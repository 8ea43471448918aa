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

// Root gets a fixed path, anyone else one below XDG_RUNTIME_DIR. An empty variable counts as
// unset, and both fall back to the temporary directory: /run/user/1000 gives
// /run/user/1000/wyevent/socket, no variable gives for instance /tmp/wyevent/socket.
std::string default_socket() {
  if (getuid() == 0) return "/run/wyevent/socket";
  const gchar *runtime = g_getenv("XDG_RUNTIME_DIR");
  g_autofree gchar *path = g_build_filename(runtime && *runtime ? runtime : g_get_tmp_dir(),
                                            "wyevent", "socket", nullptr);
  // The returned std::string is built from path before g_autofree releases it.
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
  // This changes the mask of the calling thread alone. The thread made below starts with both
  // signals blocked and unblocks them for itself, so from here on it is the one thread they can be
  // delivered to.
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  // The set is captured by value because the detached thread goes on after this function has
  // returned and its stack frame is gone.
  std::thread([ending] {
    pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
    // With no descriptors and no timeout, poll returns only when a handled signal interrupts it;
    // the loop then goes back to waiting.
    for (;;) poll(nullptr, 0, -1);
  }).detach();
}

}  // namespace

// The defaults in options seed the local variables, parsing overwrites those given on the command
// line, and the checked values are copied back before run takes over. A bad argument ends with
// status 2 before run is called, --version with 0; otherwise the status is what run returns.
int main(int argc, char **argv) {
  receive_signals_on_a_waiting_thread();
  wyd::Options options;
  g_autofree gchar *socket_path = nullptr;
  g_autofree gchar *templates = nullptr;
  g_autofree gchar *group = nullptr;
  gint ready_fd = -1;
  gint64 max_buffer = wyd::kDefaultMaxBuffer;
  gboolean version = FALSE;
  g_autofree gchar *policy = nullptr;
  // A reference, so what is written through limits and quota_fields lands in the options handed to
  // run.
  wyd::Limits &limits = options.limits;
  // Held as gint64 while parsed, checked below.
  gint64 quotas[] = {
      static_cast<gint64>(limits.connections_per_uid),
      static_cast<gint64>(limits.declarations_per_client),
      static_cast<gint64>(limits.subscriptions_per_client),
      static_cast<gint64>(limits.watches_per_client),
      static_cast<gint64>(limits.entries_per_filter),
      static_cast<gint64>(limits.bytes_per_uid),
      static_cast<gint64>(limits.unfinished_per_uid),
  };
  // The command line counts in milliseconds, limits in microseconds: 2000000 us is offered as 2000
  // ms and multiplied back below. A default has to be a whole number of milliseconds to survive
  // that round trip.
  gint hello_ms = static_cast<gint>(limits.hello_us / 1000);
  gint frame_ms = static_cast<gint>(limits.frame_us / 1000);
  // Matched by position with quotas and with the &quotas[i] in entries: index 5 is bytes_per_uid
  // in both arrays and --max-bytes in the table. A new quota needs the same index in all three.
  std::size_t *quota_fields[] = {
      &limits.connections_per_uid,      &limits.declarations_per_client,
      &limits.subscriptions_per_client, &limits.watches_per_client,
      &limits.entries_per_filter,       &limits.bytes_per_uid,
      &limits.unfinished_per_uid,
  };
  // The parser writes through these pointers, so the variables have to live until it has run; an
  // option that is not given leaves its variable at the default. The empty entry at the end
  // terminates the table.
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
       "Also accept clients of group G (name or number); the socket's directory is made the "
       "group's (setgid, 2750)",
       "G"},
      {"policy", 0, 0, G_OPTION_ARG_FILENAME, &policy,
       "Who may declare and subscribe in each namespace, from FILE (a key file)", "FILE"},
      {"max-connections", 0, 0, G_OPTION_ARG_INT64, &quotas[0],
       "Connections of one uid (default 256)", "N"},
      {"max-declarations", 0, 0, G_OPTION_ARG_INT64, &quotas[1],
       "Declarations of one client (default 4096)", "N"},
      {"max-subscriptions", 0, 0, G_OPTION_ARG_INT64, &quotas[2],
       "Subscriptions of one client (default 4096)", "N"},
      {"max-watches", 0, 0, G_OPTION_ARG_INT64, &quotas[3], "Watches of one client (default 64)",
       "N"},
      {"max-filter-entries", 0, 0, G_OPTION_ARG_INT64, &quotas[4],
       "Entries of one subscription's or watch's filter (default 64)", "N"},
      {"max-bytes", 0, 0, G_OPTION_ARG_INT64, &quotas[5],
       "Bytes of schemas and filters the clients of one uid hold (default 16 MiB)", "BYTES"},
      {"max-unfinished", 0, 0, G_OPTION_ARG_INT64, &quotas[6],
       "Bytes of frames still arriving from the clients of one uid (default 16 MiB)", "BYTES"},
      {"hello-timeout", 0, 0, G_OPTION_ARG_INT, &hello_ms,
       "Disconnect a client without HELLO after MS milliseconds (default 2000)", "MS"},
      {"frame-timeout", 0, 0, G_OPTION_ARG_INT, &frame_ms,
       "Disconnect a client whose frame is not whole after MS milliseconds (default 10000)", "MS"},
      {},
  };
  g_autoptr(GOptionContext) context = g_option_context_new("- the event service daemon");
  g_option_context_set_summary(
      context,
      "Runs in the foreground, logs to stderr and says \"wyeventd: ready on PATH\" when ready.\n"
      "Clients find it at the default socket, or choose it with WYEVENT_SERVICE=unix:PATH.\n"
      "A socket passed in LISTEN_FDS is used instead of --socket. The socket's directory is\n"
      "made 0750 (2750 and the group's with --allow-group), the socket 0660; the daemon's uid\n"
      "and root may connect, and members of --allow-group. A client says HELLO within\n"
      "--hello-timeout of connecting and sends each frame whole within --frame-timeout, or is\n"
      "disconnected. SIGTERM or SIGINT end it: every client is told and the socket file is\n"
      "removed.");
  g_option_context_add_main_entries(context, entries, nullptr);
  g_autoptr(GError) error = nullptr;
  // Parsing removes the options it recognises from argv and lowers argc to match, which the check
  // for stray arguments below relies on. --help prints the text and exits inside this call.
  if (!g_option_context_parse(context, &argc, &argv, &error)) {
    g_printerr("wyeventd: %s\n", error->message);
    return 2;
  }
  // Tested before the values are checked, so --version answers even beside a quota that is out of
  // range.
  if (version) {
    g_print("wyeventd %s\n", WYEVENT_VERSION);
    return 0;
  }
  if (argc > 1) {
    g_printerr("wyeventd: unexpected argument \"%s\"\n", argv[1]);
    return 2;
  }
  // Compared while still signed: a negative number cast to std::size_t would become a huge one and
  // pass.
  if (max_buffer < 4096) {
    g_printerr("wyeventd: --max-buffer takes at least 4096 bytes\n");
    return 2;
  }
  options.max_buffer = static_cast<std::size_t>(max_buffer);
  for (std::size_t i = 0; i < G_N_ELEMENTS(quotas); ++i) {
    // The same holds here: -1 would turn into the largest std::size_t and amount to no limit at
    // all.
    if (quotas[i] < 1) {
      g_printerr("wyeventd: quotas take a number of at least 1\n");
      return 2;
    }
    *quota_fields[i] = static_cast<std::size_t>(quotas[i]);
  }
  // 1 << 20 is 1048576, and 4 more make 1048580. Daemon::count_unfinished closes a client when its
  // uid holds more than the limit, so a smaller value could cut off a single frame of full size
  // while it arrives.
  if (limits.unfinished_per_uid < (1 << 20) + 4) {
    g_printerr("wyeventd: --max-unfinished takes at least 1048580 bytes (a whole frame)\n");
    return 2;
  }
  if (policy) options.policy = policy;
  if (hello_ms < 1 || frame_ms < 1) {
    g_printerr("wyeventd: --hello-timeout and --frame-timeout take at least 1 ms\n");
    return 2;
  }
  // Widened before the multiplication: 3000000 ms is 3000000000 us, beyond what a 32-bit gint
  // holds.
  limits.hello_us = gint64{hello_ms} * 1000;
  limits.frame_us = gint64{frame_ms} * 1000;
  options.socket = socket_path ? socket_path : default_socket();
  options.ready_fd = ready_fd;
  if (templates) options.templates = templates;
  if (group) {
    gchar *end = nullptr;
    // A number is tried first and must take up the whole argument: "1000" becomes gid 1000 without
    // a lookup, while "1000x", "audio" and an empty argument, for which end stays at the start, go
    // to getgrnam. A group whose name is all digits is therefore read as a gid.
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
