// wyeventd's daemon: one GLib main loop serving every client connection
// (docs/protocol.md); main.cpp reads the command line. Here: the listener,
// accepting clients, the templates file, starting and ending.
#include <errno.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "daemon_private.h"

namespace wyd {

// Gives for example "client 3 (pid 812, uid 1000)", with the program's name added once it is
// known. It reads only fields of c, so it also works for a peer that was refused and never entered
// connections_.
std::string peer(const Connection &c) {
  // c.program is printable already.
  return "client " + std::to_string(c.serial) + " (pid " + std::to_string(c.pid) + ", uid " +
         std::to_string(c.uid) + (c.program.empty() ? "" : ", " + c.program) + ")";
}

// For descriptors that were not created with these flags, such as an inherited listener or one
// given to Harness. Nonblocking mode matters because one thread serves all clients, and a blocking
// read or accept would stall them all. Close-on-exec keeps the descriptor out of programs started
// later.
bool set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 &&
         fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

// Takes over a listening socket passed by the service manager, or else creates one at
// options_.socket. Each failure is logged and returns false. socket_file_ records whether this
// process made the file; it stays false for an inherited socket, so that neither run nor shutdown
// removes a path that somebody else owns.
bool Daemon::listen_socket() {
  const gchar *fds = g_getenv("LISTEN_FDS");
  const gchar *pid = g_getenv("LISTEN_PID");
  // LISTEN_PID must name this very process, since the variables may have been inherited from a
  // parent they were meant for. Of several passed sockets only the first is used.
  if (fds && pid && g_ascii_strtoll(pid, nullptr, 10) == getpid() &&
      g_ascii_strtoll(fds, nullptr, 10) >= 1) {
    listen_fd_ = 3;  // SD_LISTEN_FDS_START
    if (!set_nonblocking(listen_fd_)) {
      g_critical("The socket passed in LISTEN_FDS is unusable: %s", g_strerror(errno));
      return false;
    }
    return true;
  }
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // The comparison is >= because the terminating NUL needs a byte too: with the 108 bytes Linux
  // gives sun_path, the longest accepted path has 107. The copy below relies on this check.
  if (options_.socket.size() >= sizeof addr.sun_path) {
    g_critical("The socket path %s is longer than %zu bytes", options_.socket.c_str(),
               sizeof addr.sun_path - 1);
    return false;
  }
  std::memcpy(addr.sun_path, options_.socket.c_str(), options_.socket.size() + 1);
  g_autofree gchar *dir = g_path_get_dirname(options_.socket.c_str());
  std::string why;
  // Must succeed before anything at the path is examined, removed or bound.
  if (!prepare_socket_directory(dir, options_.allow_group, &why)) {
    g_critical("The socket's directory %s is refused: %s", dir, why.c_str());
    return false;
  }
  struct stat st;
  // lstat does not follow a symbolic link, so a link at this path is judged as a link and refused
  // as not being a socket. Anything that is not a socket is left in place.
  if (lstat(options_.socket.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      g_critical("%s exists and is not a socket", options_.socket.c_str());
      return false;
    }
    // A socket nobody answers on is a leftover; one that answers is another daemon's.
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool live = probe >= 0 && connect(probe, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    if (probe >= 0) ::close(probe);
    if (live) {
      g_critical("Another daemon listens on %s", options_.socket.c_str());
      return false;
    }
    // bind fails with EADDRINUSE while a file exists at the path, even when no process listens on
    // it any more.
    unlink(options_.socket.c_str());
  }
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    g_critical("Cannot bind %s: %s", options_.socket.c_str(), g_strerror(errno));
    return false;
  }
  // Set as soon as bind has created the file, so that a failure in the steps below makes run
  // remove it again.
  socket_file_ = true;
  // The mode is set before listen, because nobody can connect until then and so no client gets in
  // under the mode that the umask left.
  if (chmod(options_.socket.c_str(), 0660) != 0 || listen(listen_fd_, 128) != 0) {
    g_critical("Cannot listen on %s: %s", options_.socket.c_str(), g_strerror(errno));
    return false;
  }
  // chown is skipped when the file already has the group, as it can in a setgid directory. The uid
  // of -1 leaves the owner unchanged.
  if (options_.allow_group && lstat(options_.socket.c_str(), &st) == 0 &&
      st.st_gid != *options_.allow_group &&
      chown(options_.socket.c_str(), static_cast<uid_t>(-1), *options_.allow_group) != 0) {
    g_critical("Cannot give %s to group %u: %s", options_.socket.c_str(),
               static_cast<unsigned>(*options_.allow_group), g_strerror(errno));
    return false;
  }
  return true;
}

gboolean Daemon::on_accept(gint, GIOCondition, gpointer self) {
  static_cast<Daemon *>(self)->accept_one();
  return G_SOURCE_CONTINUE;
}

// Root and the daemon's own uid always pass. Others need the allowed group, first as their primary
// group and then among the supplementary groups the kernel reports for the socket. If that list
// cannot be read, for instance because it has more than 256 entries, the peer is refused.
bool Daemon::allowed(uid_t uid, gid_t gid, int fd) const {
  if (uid == 0 || uid == getuid()) return true;
  if (!options_.allow_group) return false;
  if (gid == *options_.allow_group) return true;
  std::array<gid_t, 256> groups;
  socklen_t len = sizeof groups;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) != 0) return false;
  // The kernel sets len to the bytes it filled in, so only the first n entries are searched. The
  // rest of the array is uninitialized.
  const std::size_t n = len / sizeof(gid_t);
  return std::find(groups.begin(), groups.begin() + static_cast<std::ptrdiff_t>(n),
                   *options_.allow_group) != groups.begin() + static_cast<std::ptrdiff_t>(n);
}

void Daemon::accept_one() {
  int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    // Without a free descriptor the pending client stays in the queue and the listener stays
    // readable, so the loop would call back at once, again and again. Other errors just wait for
    // the next callback.
    if (errno == EMFILE || errno == ENFILE) out_of_descriptors();
    return;
  }
  out_of_fds_ = false;
  ucred cred = {};
  socklen_t len = sizeof cred;
  // The kernel recorded these credentials when the peer connected; the client does not supply them
  // in a message.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    g_warning("Refused a client whose credentials cannot be read: %s", g_strerror(errno));
    ::close(fd);
    return;
  }
  adopt(fd, cred);
}

// A connected peer of these credentials; fd is the daemon's from now on.
void Daemon::adopt(int fd, const ucred &cred) {
  auto c = std::make_unique<Connection>();
  c->daemon = this;
  c->serial = ++next_serial_;
  c->fd = fd;
  c->uid = cred.uid;
  c->pid = cred.pid;
  c->privileged = cred.uid == 0 || cred.uid == getuid();
  std::string refusal;
  // The group test comes before the limit test, and the two count differently: a peer that is not
  // allowed adds to drops_, one over its uid's limit to refusals_. With a limit of 8, the ninth
  // connection is the first to be refused.
  if (!allowed(cred.uid, cred.gid, fd)) {
    g_warning("Refused %s: not the daemon's uid, root or an allowed group", peer(*c).c_str());
    refusal = "this uid may not use the event service";
    ++drops_;
  } else if (Held &held = ledger_.of(cred.uid);
             held.connections >= options_.limits.connections_per_uid) {
    refusal = "uid " + std::to_string(cred.uid) + " has " + std::to_string(held.connections) +
              " connections, the most --max-connections allows";
    // Once per uid while it is at its limit.
    if (!std::exchange(held.told, true))
      g_warning("Refused %s and further connections of its uid: %s", peer(*c).c_str(),
                refusal.c_str());
    ++refusals_;
  }
  if (!refusal.empty()) {
    // Told why, as far as the socket takes it at once.
    std::string frame = wire::frame(
        wire::kWelcome, g_variant_new("(ub@ay)", wire::kVersion, FALSE, wire::bytes(refusal)));
    (void)!write(fd, frame.data(), frame.size());
    ::close(fd);
    ledger_.settle(cred.uid);
    return;
  }
  // Counted only after both refusals are ruled out, so a refused attempt does not use up the uid's
  // allowance.
  ++ledger_.of(cred.uid).connections;
  c->connected_at = g_get_monotonic_time();
  c->credentials.uid = cred.uid;
  c->credentials.groups.push_back(cred.gid);
  // The supplementary groups are fetched only when there is a policy to apply them to. If the call
  // fails, the credentials keep just the primary group.
  if (!policy_.empty()) {
    std::array<gid_t, 256> groups;
    socklen_t len = sizeof groups;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0)
      c->credentials.groups.insert(c->credentials.groups.end(), groups.begin(),
                                   groups.begin() + len / sizeof(gid_t));
  }
  // The source holds a plain pointer to the connection. It stays valid when c is moved into
  // connections_ below, since only the unique_ptr moves and not the object. After that move c is
  // empty and must not be used.
  c->read_source = g_unix_fd_add(fd, G_IO_IN, on_readable, c.get());
  g_debug("Accepted %s", peer(*c).c_str());
  connections_.emplace(c->serial, std::move(c));
  watch_deadlines();
}

// GLib runs this from the main loop and not in signal context, so ordinary calls are allowed.
// Quitting makes g_main_loop_run return in run, which then calls shutdown.
gboolean Daemon::on_signal(gpointer self) {
  g_main_loop_quit(static_cast<Daemon *>(self)->loop_);
  return G_SOURCE_REMOVE;
}

namespace {

// Indexed by the event type minus one, so the order must match both kNames in load_templates and
// the EVENT_TYPE constants.
constexpr std::array<std::string_view, 4> kValueForms = {"an int (-2147483648 to 2147483647)",
                                                         "a bool (true, false, 1 or 0)",
                                                         "a finite double", "a string"};

// A template's value as written after "TYPE:", the whole text or nothing.
std::optional<evs::Value> template_value(guint type, const std::string &text) {
  switch (type) {
    case EVENT_TYPE_INT: {
      gint64 n = 0;
      // This GLib function rejects empty text, surrounding spaces and trailing characters as well
      // as numbers out of range, so "12x" gives no value.
      if (!g_ascii_string_to_signed(text.c_str(), 10, G_MININT32, G_MAXINT32, &n, nullptr))
        return std::nullopt;
      return evs::Value(static_cast<gint32>(n));
    }
    case EVENT_TYPE_BOOL:
      if (text == "true" || text == "1") return evs::Value(gint32(1));
      if (text == "false" || text == "0") return evs::Value(gint32(0));
      return std::nullopt;
    case EVENT_TYPE_DOUBLE: {
      gchar *end = nullptr;
      errno = 0;
      const gdouble d = g_ascii_strtod(text.c_str(), &end);
      // g_ascii_strtod is more lenient than wanted: it skips leading spaces, stops at the first
      // unknown character and accepts "inf" and "nan". These tests turn all of that down, along
      // with "1e999", which sets ERANGE.
      if (text.empty() || g_ascii_isspace(text[0]) || *end || errno == ERANGE || !std::isfinite(d))
        return std::nullopt;
      return evs::Value(d);
    }
    default: return evs::Value(text);
  }
}

}  // namespace

// The first bad key ends the load with false, and run then exits before it touches the socket.
// Templates of earlier groups are registered by then, but the one being read is not, because a
// group is registered only after all its keys have passed.
bool Daemon::load_templates() {
  if (options_.templates.empty()) return true;
  g_autoptr(GKeyFile) file = g_key_file_new();
  g_autoptr(GError) error = nullptr;
  if (!g_key_file_load_from_file(file, options_.templates.c_str(), G_KEY_FILE_NONE, &error)) {
    g_critical("Cannot read templates from %s: %s", options_.templates.c_str(), error->message);
    return false;
  }
  // A group is a template; each key "NAME=TYPE[:VALUE]", TYPE int, bool,
  // double or string; "NAME.namespace" and "NAME.tags" (a list) beside it.
  gsize n_groups = 0;
  g_auto(GStrv) groups = g_key_file_get_groups(file, &n_groups);
  for (gsize g = 0; g < n_groups; ++g) {
    EventDeclaration declaration;
    gsize n_keys = 0;
    g_auto(GStrv) keys = g_key_file_get_keys(file, groups[g], &n_keys, nullptr);
    for (gsize k = 0; k < n_keys; ++k) {
      // Names with a dot are the ".namespace" and ".tags" entries, which are read along with the
      // key they belong to.
      if (std::strchr(keys[k], '.')) continue;
      g_autofree gchar *definition = g_key_file_get_string(file, groups[g], keys[k], nullptr);
      std::string_view sv = definition ? definition : "";
      std::string_view type = sv.substr(0, sv.find(':'));
      std::optional<std::string> value;
      // Only the first colon separates, so "string:a:b" has the value "a:b". "string:" gives an
      // empty value, while plain "string" gives none and leaves key.value as it was constructed.
      if (sv.find(':') != std::string_view::npos) value = std::string(sv.substr(sv.find(':') + 1));
      constexpr std::array<std::string_view, 4> kNames = {"int", "bool", "double", "string"};
      auto code = std::find(kNames.begin(), kNames.end(), type);
      if (code == kNames.end()) {
        g_critical("Template %s, key %s: type \"%.*s\" is not int, bool, double or string",
                   groups[g], keys[k], static_cast<int>(type.size()), type.data());
        return false;
      }
      EventDeclaration::Key key;
      key.shape.set_name(keys[k]);
      // The position in kNames plus one is the type code: "double" is at index 2 and gets 3, which
      // template_value must know as EVENT_TYPE_DOUBLE.
      key.shape.type = static_cast<guint>(code - kNames.begin()) + 1;
      if (value) {
        std::optional<evs::Value> parsed = template_value(key.shape.type, *value);
        if (!parsed) {
          g_critical("Template %s, key %s: \"%s\" is not %s", groups[g], keys[k], value->c_str(),
                     kValueForms[key.shape.type - 1].data());
          return false;
        }
        key.value = std::move(*parsed);
      }
      std::string extra = std::string(keys[k]) + ".namespace";
      g_autofree gchar *ns = g_key_file_get_string(file, groups[g], extra.c_str(), nullptr);
      key.shape.set_name_space(ns);
      extra = std::string(keys[k]) + ".tags";
      g_auto(GStrv) tags =
          g_key_file_get_string_list(file, groups[g], extra.c_str(), nullptr, nullptr);
      for (gchar **t = tags; t && *t; ++t) key.shape.tags.emplace_back(*t);
      if (declaration.find(keys[k])) continue;
      declaration.add(std::move(key));
    }
    core_.register_template(groups[g], std::move(declaration));
  }
  return true;
}

// Says goodbye to all clients before closing any. The direct write starts at out_at, where the
// last one stopped, so a frame that was partly sent continues correctly. A send that fails merely
// marks its connection as cut and leaves it in connections_, so the first loop can iterate over
// the map; the second ends because close erases its entry.
void Daemon::shutdown() {
  for (auto &[serial, c] : connections_) {
    send(*c, wire::kBye, g_variant_new_tuple(nullptr, 0));
    // Best effort: what the socket takes now.
    if (c->buffered() && !c->cut) (void)!write(c->fd, c->out.data() + c->out_at, c->buffered());
  }
  while (!connections_.empty()) close(*connections_.begin()->second, "the daemon ends", false);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (socket_file_) unlink(options_.socket.c_str());
}

int Daemon::run() {
  // Writing to a client that has gone would otherwise kill the process. With the signal ignored,
  // write fails with EPIPE and flush lets that one client go.
  signal(SIGPIPE, SIG_IGN);
  if (!options_.policy.empty()) {
    std::string why;
    if (!policy_.load(options_.policy, &why)) {
      g_critical("%s", why.c_str());
      return 1;
    }
  }
  // The templates come first, so that a mistake in their file leaves an existing socket alone. The
  // policy is loaded earlier still, because adopt consults it for every client.
  if (!load_templates() || !listen_socket()) {
    if (socket_file_) unlink(options_.socket.c_str());
    return 1;
  }
  loop_ = g_main_loop_new(nullptr, FALSE);
  listen_source_ = g_unix_fd_add(listen_fd_, G_IO_IN, on_accept, this);
  reserve_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
  g_unix_signal_add(SIGTERM, on_signal, this);
  g_unix_signal_add(SIGINT, on_signal, this);
  // Announced only once the socket listens. A client that connects before the loop starts waits in
  // the listen queue.
  g_printerr("wyeventd: ready on %s\n", options_.socket.c_str());
  if (options_.ready_fd >= 0) {
    (void)!write(options_.ready_fd, "READY=1\n", 8);
    ::close(options_.ready_fd);
  }
  g_main_loop_run(loop_);
  shutdown();
  g_main_loop_unref(loop_);
  return 0;
}

int run(Options options) {
  return Daemon(std::move(options)).run();
}

Harness::Harness(Options options) : daemon_(std::make_unique<Daemon>(std::move(options))) {}

// Shutdown runs while the daemon is still whole, so adopted clients get their goodbye and their
// descriptors are closed before the member is destroyed.
Harness::~Harness() {
  daemon_->shutdown();
}

// Feeds a connected socket straight into adopt, without a listener, under the uid and pid the
// caller chooses. The group is that of this process, so a uid that is neither root nor its own
// passes only through allow_group. The daemon owns fd from here on, even if it refuses the peer.
void Harness::adopt(int fd, uid_t uid, pid_t pid) {
  set_nonblocking(fd);
  daemon_->adopt(fd, ucred{pid, uid, getgid()});
}

}  // namespace wyd
