// wyeventd's daemon: one GLib main loop serving every client connection
// (docs/protocol.md); main.cpp reads the command line.
#include "daemon.h"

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
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core.h"
#include "wire.h"

#undef G_LOG_DOMAIN
#define G_LOG_DOMAIN "wyeventd"

namespace wyd {
namespace {

using evs::Core;
using evs::Declared;
using evs::Owner;
using evs::Subscription;
using evs::Watch;
namespace wire = evs::wire;

}  // namespace

class Daemon;

namespace {

struct Connection {
  Daemon *daemon = nullptr;
  guint64 serial = 0;
  int fd = -1;
  guint read_source = 0;
  guint write_source = 0;
  uid_t uid = 0;
  pid_t pid = 0;
  bool privileged = false;  // the daemon's uid or root
  bool welcomed = false;
  std::string in;
  std::string out;
  std::size_t out_at = 0;  // written so far of out
  // The client's own ids and the core's.
  std::unordered_map<guint, guint> declarations;   // client's -> core's
  std::unordered_map<guint, guint> subscriptions;  // client's -> core's
  std::unordered_map<guint, guint> watches;        // client's -> core's
  std::set<guint> schemas_sent;                    // core declaration ids
  std::string program;

  std::size_t buffered() const { return out.size() - out_at; }
};

struct PendingState {
  guint declaration;   // core's
  guint subscription;  // core's; 0 for a read
  guint read = 0;      // the read it answers, or 0
};

// A client's reading of the state: who asked, and who is still to answer.
struct Read {
  Owner owner = 0;
  guint request = 0;  // the client's
  std::vector<SubscribeExpression::Entry> entries;
  std::set<guint> waiting;  // pending state requests
  guint timeout = 0;
};

}  // namespace

class Daemon final : private evs::Sink {
 public:
  explicit Daemon(Options options) : options_(std::move(options)) {}
  ~Daemon() override {
    if (closing_source_) g_source_remove(closing_source_);
  }

  int run();
  void adopt(int fd, const ucred &cred);
  void shutdown();

 private:
  // Sink.
  void deliver(const Subscription &s, std::unique_ptr<ServiceEvent>) override {
    batch_[s.owner].push_back(local_subscription_[s.id]);
  }
  void deliver_deleted(const Declared &d, const std::vector<const Subscription *> &subs,
                       const ServiceEvent &event) override {
    for (const Subscription *s : subs) {
      auto local = local_subscription_.find(s->id);
      if (local != local_subscription_.end()) batch_[s->owner].push_back(local->second);
    }
    send_batch(d, event, EVENT_OPERATION_DELETED);
  }
  void request_state(const std::shared_ptr<const Declared> &d,
                     const std::shared_ptr<const Subscription> &s) override;
  void watch_declared(const Watch &w, const Declared &d) override;
  void watch_ended(const Watch &w, guint id, EventWatchEndReason reason) override;
  void watch_event(const Watch &w, guint id, std::unique_ptr<ServiceEvent> event) override;

  bool listen_socket();
  static gboolean on_accept(gint fd, GIOCondition, gpointer self);
  static gboolean on_readable(gint fd, GIOCondition, gpointer conn);
  static gboolean on_writable(gint fd, GIOCondition, gpointer conn);
  static gboolean on_signal(gpointer self);
  void accept_one();
  bool allowed(uid_t uid, gid_t gid, int fd) const;
  void read_from(Connection &c);
  bool handle(Connection &c, guint32 kind, GVariant *body);
  void send(Connection &c, guint32 kind, GVariant *body);
  void flush(Connection &c);
  void close(Connection &c, const gchar *why, bool dropped);
  void doom(Connection &c);
  void bad_frame(Connection &c, const std::string &why);
  Connection *connection(Owner owner);
  void ensure_schema(Connection &c, const Declared &d);
  void send_batch(const Declared &d, const ServiceEvent &event, guint operation,
                  GVariant *received = nullptr);
  void read_state(Connection &c, guint request, std::vector<SubscribeExpression::Entry> entries);
  void answered(guint read, guint state_request);
  void end_read(guint read, bool timed_out);
  void reply(Connection &c, guint request, bool ok, std::string_view why);
  bool load_templates();

  Options options_;
  Core core_{*this};
  GMainLoop *loop_ = nullptr;
  int listen_fd_ = -1;
  bool socket_file_ = false;  // ours to remove
  guint64 next_serial_ = 0;
  std::map<guint64, std::unique_ptr<Connection>> connections_;
  std::unordered_map<guint, guint> local_subscription_;  // core's -> client's
  std::unordered_map<guint, guint> local_declaration_;   // core's -> client's
  std::unordered_map<guint, guint> local_watch_;         // core's -> client's
  std::unordered_map<Owner, std::vector<guint>> batch_;  // deliveries of the send under way
  std::unordered_map<guint, PendingState> pending_state_;
  std::map<guint, Read> reads_;
  guint next_read_ = 0;
  guint next_request_ = 0;
  guint64 drops_ = 0;
  std::vector<Connection *> closing_;  // closed once the current frame is handled
  guint closing_source_ = 0;
};

std::string peer(const Connection &c) {
  return "client " + std::to_string(c.serial) + " (pid " + std::to_string(c.pid) + ", uid " +
         std::to_string(c.uid) + (c.program.empty() ? "" : ", " + c.program) + ")";
}

bool set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 &&
         fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

bool Daemon::listen_socket() {
  const gchar *fds = g_getenv("LISTEN_FDS");
  const gchar *pid = g_getenv("LISTEN_PID");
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
  if (options_.socket.size() >= sizeof addr.sun_path) {
    g_critical("The socket path %s is longer than %zu bytes", options_.socket.c_str(),
               sizeof addr.sun_path - 1);
    return false;
  }
  std::memcpy(addr.sun_path, options_.socket.c_str(), options_.socket.size() + 1);
  g_autofree gchar *dir = g_path_get_dirname(options_.socket.c_str());
  if (g_mkdir_with_parents(dir, 0750) != 0) {
    g_critical("Cannot make %s: %s", dir, g_strerror(errno));
    return false;
  }
  // Whoever may change the directory may swap the socket and act as the
  // daemon: it is ours or root's, and no one else writes there unless the
  // sticky bit keeps them from others' entries.
  struct stat st;
  if (lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
    g_critical("The socket's directory %s is not a directory", dir);
    return false;
  }
  if ((st.st_uid != getuid() && st.st_uid != 0) ||
      ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))) {
    g_critical(
        "The socket's directory %s (uid %u, mode %04o) may be changed by others than uid %u "
        "and root; refusing to listen there",
        dir, static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777),
        static_cast<unsigned>(getuid()));
    return false;
  }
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
    unlink(options_.socket.c_str());
  }
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    g_critical("Cannot bind %s: %s", options_.socket.c_str(), g_strerror(errno));
    return false;
  }
  socket_file_ = true;
  if (chmod(options_.socket.c_str(), 0660) != 0 || listen(listen_fd_, 128) != 0) {
    g_critical("Cannot listen on %s: %s", options_.socket.c_str(), g_strerror(errno));
    return false;
  }
  return true;
}

gboolean Daemon::on_accept(gint, GIOCondition, gpointer self) {
  static_cast<Daemon *>(self)->accept_one();
  return G_SOURCE_CONTINUE;
}

bool Daemon::allowed(uid_t uid, gid_t gid, int fd) const {
  if (uid == 0 || uid == getuid()) return true;
  if (!options_.allow_group) return false;
  if (gid == *options_.allow_group) return true;
  std::array<gid_t, 256> groups;
  socklen_t len = sizeof groups;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) != 0) return false;
  const std::size_t n = len / sizeof(gid_t);
  return std::find(groups.begin(), groups.begin() + static_cast<std::ptrdiff_t>(n),
                   *options_.allow_group) != groups.begin() + static_cast<std::ptrdiff_t>(n);
}

void Daemon::accept_one() {
  int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  ucred cred = {};
  socklen_t len = sizeof cred;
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
  if (!allowed(cred.uid, cred.gid, fd)) {
    g_warning("Refused %s: not the daemon's uid, root or an allowed group", peer(*c).c_str());
    // Told why, as far as the socket takes it at once.
    std::string refusal = wire::frame(
        wire::kWelcome, g_variant_new("(ub@ay)", wire::kVersion, FALSE,
                                      wire::bytes("this uid may not use the event service")));
    (void)!write(fd, refusal.data(), refusal.size());
    ::close(fd);
    ++drops_;
    return;
  }
  c->read_source = g_unix_fd_add(fd, G_IO_IN, on_readable, c.get());
  g_debug("Accepted %s", peer(*c).c_str());
  connections_.emplace(c->serial, std::move(c));
}

gboolean Daemon::on_readable(gint, GIOCondition, gpointer p) {
  auto *c = static_cast<Connection *>(p);
  c->daemon->read_from(*c);  // may free c
  return G_SOURCE_CONTINUE;
}

gboolean Daemon::on_writable(gint, GIOCondition, gpointer p) {
  auto *c = static_cast<Connection *>(p);
  c->daemon->flush(*c);
  return G_SOURCE_CONTINUE;
}

void Daemon::read_from(Connection &c) {
  std::array<char, 65536> buf;
  ssize_t n = read(c.fd, buf.data(), buf.size());
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
    close(c, n == 0 ? "disconnected" : g_strerror(errno), false);
    return;
  }
  if (n < 0) return;
  c.in.append(buf.data(), static_cast<std::size_t>(n));
  std::size_t at = 0;
  const guint64 serial = c.serial;
  while (c.in.size() - at >= wire::kHeader) {
    guint32 le;
    std::memcpy(&le, c.in.data() + at, sizeof le);
    const std::size_t size = GUINT32_FROM_LE(le);
    if (size > wire::kMaxFrame) {
      bad_frame(c, "frame of " + std::to_string(size) + " bytes, more than 1 MiB");
      return;
    }
    if (c.in.size() - at - wire::kHeader < size) break;
    GVariant *raw = nullptr;
    std::string why;
    guint32 kind = wire::parse(reinterpret_cast<const guint8 *>(c.in.data() + at + wire::kHeader),
                               size, &raw, &why);
    at += wire::kHeader + size;
    if (!kind) {
      bad_frame(c, why);
      return;
    }
    g_autoptr(GVariant) body = raw;
    if (!handle(c, kind, body)) return;  // closed
    if (!connections_.contains(serial)) return;
  }
  c.in.erase(0, at);
}

void Daemon::bad_frame(Connection &c, const std::string &why) {
  g_warning("Closing %s: bad frame: %s", peer(c).c_str(), why.c_str());
  close(c, "bad frame", true);
}

Connection *Daemon::connection(Owner owner) {
  auto it = connections_.find(owner);
  return it == connections_.end() ? nullptr : it->second.get();
}

void Daemon::send(Connection &c, guint32 kind, GVariant *body) {
  if (c.fd < 0) {
    g_variant_unref(g_variant_ref_sink(body));
    return;
  }
  c.out += wire::frame(kind, body);
  if (c.buffered() > options_.max_buffer) {
    // A consumer that does not read holds nobody up: it is let go.
    g_warning("Closing %s: %zu bytes unread, more than --max-buffer %zu", peer(c).c_str(),
              c.buffered(), options_.max_buffer);
    c.out.clear();
    c.out_at = 0;
    doom(c);
    return;
  }
  if (!c.write_source) flush(c);
}

void Daemon::flush(Connection &c) {
  while (c.out_at < c.out.size()) {
    ssize_t n = write(c.fd, c.out.data() + c.out_at, c.out.size() - c.out_at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errno != EAGAIN) {
        c.out.clear();
        c.out_at = 0;
        doom(c);
        return;
      }
      break;
    }
    c.out_at += static_cast<std::size_t>(n);
  }
  if (c.out_at == c.out.size()) {
    c.out.clear();
    c.out_at = 0;
    if (c.write_source) g_source_remove(std::exchange(c.write_source, 0));
  } else if (!c.write_source) {
    c.write_source = g_unix_fd_add(c.fd, G_IO_OUT, on_writable, &c);
  }
  if (c.out_at > (1 << 20)) {
    c.out.erase(0, c.out_at);
    c.out_at = 0;
  }
}

// Closes c once the frame being handled is done with it.
void Daemon::doom(Connection &c) {
  closing_.push_back(&c);
  if (closing_source_) return;
  closing_source_ = g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer self) -> gboolean {
        auto *d = static_cast<Daemon *>(self);
        d->closing_source_ = 0;
        while (!d->closing_.empty()) d->close(*d->closing_.back(), "closed", true);
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void Daemon::close(Connection &c, const gchar *why, bool dropped) {
  const guint64 serial = c.serial;
  if (!connections_.contains(serial)) return;
  g_debug("Closing %s: %s", peer(c).c_str(), why);
  if (dropped) ++drops_;
  std::erase(closing_, &c);
  if (c.read_source) g_source_remove(c.read_source);
  if (c.write_source) g_source_remove(c.write_source);
  ::close(c.fd);
  c.fd = -1;
  for (const auto &[local, global] : c.subscriptions) local_subscription_.erase(global);
  for (const auto &[local, global] : c.declarations) local_declaration_.erase(global);
  for (const auto &[local, global] : c.watches) local_watch_.erase(global);
  std::vector<std::pair<guint, guint>> unanswered;  // read, state request
  std::erase_if(pending_state_, [&](const auto &entry) {
    const bool gone = !core_.declared(entry.second.declaration) ||
                      core_.declared(entry.second.declaration)->owner == serial;
    if (gone && entry.second.read) unanswered.emplace_back(entry.second.read, entry.first);
    return gone;
  });
  for (auto it = reads_.begin(); it != reads_.end();) {
    if (it->second.owner != serial) {
      ++it;
      continue;
    }
    if (it->second.timeout) g_source_remove(it->second.timeout);
    for (guint r : it->second.waiting) pending_state_.erase(r);
    it = reads_.erase(it);
  }
  // Its declarations end as if freed, for a process that is gone.
  core_.close_owner(serial, EVENT_WATCH_PRODUCER_GONE);
  connections_.erase(serial);
  // A producer gone has nothing more to say to the reads it was asked for.
  for (const auto &[read, state_request] : unanswered) answered(read, state_request);
}

void Daemon::reply(Connection &c, guint request, bool ok, std::string_view why) {
  send(c, wire::kReply, g_variant_new("(ub@ay)", request, ok, wire::bytes(why)));
}

void Daemon::ensure_schema(Connection &c, const Declared &d) {
  if (!c.schemas_sent.insert(d.id).second) return;
  // Who produced it, as this daemon knows the producer's connection.
  // and which of its declarations, with the keys telling its instances apart:
  // both outlive a restart of this daemon.
  std::vector<guint32> instance(d.instance_keys.begin(), d.instance_keys.end());
  auto local = local_declaration_.find(d.id);
  send(c, wire::kSchema,
       g_variant_new("(u@a(ayayuaay)@ayuu@au)", d.id, wire::keys(*d.schema),
                     wire::bytes(d.producer_name), d.producer_pid,
                     local == local_declaration_.end() ? 0u : local->second,
                     g_variant_new_fixed_array(G_VARIANT_TYPE_UINT32, instance.data(),
                                               instance.size(), sizeof(guint32))));
}

// Each connection with matching subscriptions gets the event once, with the
// list of its subscriptions that match.
// received: the event's values as they came, checked, which go on unchanged.
void Daemon::send_batch(const Declared &d, const ServiceEvent &event, guint operation,
                        GVariant *received) {
  if (batch_.empty()) return;
  g_autoptr(GVariant) values =
      received ? g_variant_ref(received) : g_variant_ref_sink(wire::values(event.values));
  for (auto &[owner, subs] : batch_) {
    Connection *c = connection(owner);
    if (!c) continue;
    ensure_schema(*c, d);
    send(*c, wire::kDeliver,
         g_variant_new("(u@auuxx@av)", d.id,
                       g_variant_new_fixed_array(G_VARIANT_TYPE_UINT32, subs.data(), subs.size(),
                                                 sizeof(guint)),
                       operation, static_cast<gint64>(event.seconds),
                       static_cast<gint64>(event.microseconds), values));
  }
  batch_.clear();
}

void Daemon::request_state(const std::shared_ptr<const Declared> &d,
                           const std::shared_ptr<const Subscription> &s) {
  Connection *producer = connection(d->owner);
  if (!producer) return;
  // A subscription of the producer's own process is answered there, with
  // nothing coming back.
  guint own = s->owner == d->owner ? local_subscription_[s->id] : 0;
  guint request = evs::next_id(next_request_);
  if (!own) pending_state_[request] = {d->id, s->id};
  send(*producer, wire::kStateRequest,
       g_variant_new("(uuut)", request, local_declaration_[d->id], own, core_.taken(d->id)));
}

void Daemon::watch_declared(const Watch &w, const Declared &d) {
  Connection *c = connection(w.owner);
  if (!c) return;
  ensure_schema(*c, d);
  send(*c, wire::kWatchDeclared,
       g_variant_new("(uu@ayubu@av)", local_watch_[w.id], d.id, wire::bytes(d.producer_name),
                     d.producer_pid, d.stateful, d.id, wire::values(d.values)));
}

void Daemon::watch_ended(const Watch &w, guint id, EventWatchEndReason reason) {
  Connection *c = connection(w.owner);
  if (c) send(*c, wire::kWatchEnded, g_variant_new("(uuu)", local_watch_[w.id], id, reason));
}

void Daemon::watch_event(const Watch &w, guint id, std::unique_ptr<ServiceEvent> event) {
  Connection *c = connection(w.owner);
  if (!c) return;
  send(*c, wire::kWatchEvent,
       g_variant_new("(uuxx@av)", local_watch_[w.id], id, static_cast<gint64>(event->seconds),
                     static_cast<gint64>(event->microseconds), wire::values(event->values)));
}

// Handles one checked frame; FALSE when the connection was closed for it.
bool Daemon::handle(Connection &c, guint32 kind, GVariant *body) {
  auto refuse = [&](const std::string &why) {
    bad_frame(c, why);
    return false;
  };
  if (!c.welcomed && kind != wire::kHello) return refuse("no hello first");
  switch (kind) {
    case wire::kHello: {
      guint32 version, pid;
      g_autoptr(GVariant) program = nullptr;
      g_variant_get(body, "(uu@ay)", &version, &pid, &program);
      if (c.welcomed) return refuse("a second hello");
      c.program = wire::text_of(program);
      if (version != wire::kVersion) {
        send(c, wire::kWelcome,
             g_variant_new(
                 "(ub@ay)", wire::kVersion, FALSE,
                 wire::bytes("protocol version " + std::to_string(version) +
                             " is not this daemon's (" + std::to_string(wire::kVersion) + ")")));
        doom(c);
        return true;
      }
      c.welcomed = true;
      g_info("Client %" G_GUINT64_FORMAT " connected: pid %d, uid %u, %s", c.serial, c.pid, c.uid,
             c.program.c_str());
      send(c, wire::kWelcome, g_variant_new("(ub@ay)", wire::kVersion, TRUE, wire::bytes("")));
      return true;
    }
    case wire::kDeclare: {
      guint32 local, producer;
      gboolean stateful;
      g_autoptr(GVariant) name = nullptr, keys = nullptr, values = nullptr, instance = nullptr;
      g_variant_get(body, "(uu@ayb@a(ayayuaay)@av@au)", &local, &producer, &name, &stateful, &keys,
                    &values, &instance);
      std::string why;
      auto d = std::make_shared<Declared>();
      d->schema = wire::schema_of(keys, &why);
      if (!local || c.declarations.contains(local) || !d->schema ||
          !wire::values_of(values, *d->schema, &d->values, &why))
        return refuse("declaration " + std::to_string(local) + ": " +
                      (why.empty() ? "id 0 or in use" : why));
      gsize n = 0;
      auto positions =
          static_cast<const guint32 *>(g_variant_get_fixed_array(instance, &n, sizeof(guint32)));
      for (gsize i = 0; i < n; ++i) {
        if (positions[i] >= d->schema->keys.size() || (i > 0 && positions[i] <= positions[i - 1]))
          return refuse("declaration " + std::to_string(local) + ": instance key out of order");
        d->instance_keys.push_back(positions[i]);
      }
      d->owner = c.serial;
      d->stateful = stateful;
      // The pid is the connection's, never what the client says.
      d->set_origin(wire::text_of(name), static_cast<guint>(c.pid));
      d->producer = producer;
      // The core's id is known before watches hear of it.
      guint id = core_.next_declaration_id();
      d->id = id;
      c.declarations[local] = id;
      local_declaration_[id] = local;
      core_.declare_as(std::move(d));
      return true;
    }
    case wire::kUndeclare: {
      guint32 request, local;
      g_variant_get(body, "(uu)", &request, &local);
      auto it = c.declarations.find(local);
      if (it != c.declarations.end()) {
        core_.undeclare(c.serial, it->second);
        local_declaration_.erase(it->second);
        c.declarations.erase(it);
      }
      // After everything sent for it: the client confirms on this.
      if (request) reply(c, request, true, "");
      return true;
    }
    case wire::kSend: {
      guint32 local;
      gint64 seconds, microseconds;
      g_autoptr(GVariant) values = nullptr;
      g_variant_get(body, "(uxx@av)", &local, &seconds, &microseconds, &values);
      auto it = c.declarations.find(local);
      if (it == c.declarations.end()) return true;  // undeclared while in flight
      std::shared_ptr<const Declared> d = core_.declared(it->second);
      ServiceEvent event;
      event.schema = d->schema;
      std::string why;
      if (!wire::values_of(values, *d->schema, &event.values, &why))
        return refuse("event of declaration " + std::to_string(local) + ": " + why);
      event.seconds = static_cast<glong>(seconds);
      event.microseconds = static_cast<glong>(microseconds);
      event.declaration = d->id;
      if (!core_.send(event, nullptr)) {
        batch_.clear();
        return refuse("event of declaration " + std::to_string(local) + " with unset values");
      }
      send_batch(*d, event, d->stateful ? EVENT_OPERATION_CHANGED : EVENT_OPERATION_NONE, values);
      return true;
    }
    case wire::kSubscribe: {
      guint32 local, flags;
      g_autoptr(GVariant) entries = nullptr;
      g_variant_get(body, "(uu@a(aymaymay))", &local, &flags, &entries);
      if (!local || c.subscriptions.contains(local))
        return refuse("subscription " + std::to_string(local) + ": id 0 or in use");
      auto s = std::make_shared<Subscription>();
      s->owner = c.serial;
      s->flags = flags;
      s->entries = wire::entries_of(entries);
      guint id = core_.next_subscription_id();
      s->id = id;
      c.subscriptions[local] = id;
      local_subscription_[id] = local;
      core_.subscribe_as(std::move(s));
      return true;
    }
    case wire::kUnsubscribe: {
      guint32 request, local;
      g_variant_get(body, "(uu)", &request, &local);
      auto it = c.subscriptions.find(local);
      if (it != c.subscriptions.end()) {
        core_.unsubscribe(c.serial, it->second);
        local_subscription_.erase(it->second);
        c.subscriptions.erase(it);
      }
      if (request) reply(c, request, true, "");
      return true;
    }
    case wire::kStateAnswer: {
      guint32 request;
      g_autoptr(GVariant) instances = nullptr;
      g_variant_get(body, "(u@aav)", &request, &instances);
      auto it = pending_state_.find(request);
      if (it == pending_state_.end()) return true;  // one of them ended meanwhile
      PendingState p = it->second;
      std::shared_ptr<const Declared> d = core_.declared(p.declaration);
      if (!d || d->owner != c.serial) return true;
      pending_state_.erase(it);
      const Read *read = nullptr;
      if (p.read) {
        auto r = reads_.find(p.read);
        if (r != reads_.end()) read = &r->second;
      }
      ServiceEvent answer;
      answer.schema = d->schema;
      evs::now(&answer.seconds, &answer.microseconds);
      GVariantIter iter;
      g_variant_iter_init(&iter, instances);
      while (GVariant *raw = g_variant_iter_next_value(&iter)) {
        g_autoptr(GVariant) values = raw;
        std::string why;
        if (!wire::values_of(values, *d->schema, &answer.values, &why))
          return refuse("state answer: " + why);
        if (p.read) {
          Connection *reader = read ? connection(read->owner) : nullptr;
          if (!reader || !core_.state_for(p.declaration, 0, answer, &read->entries)) continue;
          ensure_schema(*reader, *d);
          send(*reader, wire::kStateIs,
               g_variant_new("(uuxx@av)", read->request, d->id, static_cast<gint64>(answer.seconds),
                             static_cast<gint64>(answer.microseconds), values));
          continue;
        }
        if (!core_.state_for(p.declaration, p.subscription, answer)) continue;
        const Subscription *s = core_.subscription(p.subscription);
        if (!s || !connection(s->owner)) continue;
        batch_[s->owner].push_back(local_subscription_[s->id]);
        // Unset keys are left out by the client.
        send_batch(*d, answer, EVENT_OPERATION_INITIALIZED, values);
      }
      if (p.read) answered(p.read, request);
      return true;
    }
    case wire::kTemplate:
    case wire::kClearTemplates: {
      if (!c.privileged) {
        g_warning("Ignored a template change from %s: templates are for the daemon's uid and root",
                  peer(c).c_str());
        return true;
      }
      if (kind == wire::kClearTemplates) {
        core_.clear_templates();
        return true;
      }
      g_autoptr(GVariant) name = nullptr, keys = nullptr, values = nullptr;
      g_variant_get(body, "(@ay@a(ayayuaay)@av)", &name, &keys, &values);
      std::string why;
      std::shared_ptr<evs::Schema> schema = wire::schema_of(keys, &why);
      std::vector<evs::Value> vals;
      if (!schema || !wire::values_of(values, *schema, &vals, &why))
        return refuse("template: " + why);
      EventDeclaration declaration;
      for (std::size_t i = 0; i < schema->keys.size(); ++i)
        declaration.add({schema->keys[i], vals[i], std::nullopt});
      core_.register_template(wire::text_of(name), std::move(declaration));
      return true;
    }
    case wire::kGetTemplate: {
      guint32 request;
      g_autoptr(GVariant) name = nullptr;
      g_variant_get(body, "(u@ay)", &request, &name);
      std::optional<EventDeclaration> t = core_.from_template(wire::text_of(name), nullptr);
      evs::Schema schema;
      std::vector<evs::Value> vals;
      if (t) {
        for (const EventDeclaration::Key &k : t->keys) {
          schema.keys.push_back(k.shape);
          vals.push_back(k.value);
        }
      }
      send(c, wire::kTemplateIs,
           g_variant_new("(ub@a(ayayuaay)@av)", request, t.has_value(), wire::keys(schema),
                         wire::values(vals)));
      return true;
    }
    case wire::kStatus: {
      guint32 request;
      g_variant_get(body, "(u)", &request);
      send(c, wire::kStatusIs,
           g_variant_new("(uuuutt)", request, static_cast<guint>(connections_.size()),
                         core_.declarations(), core_.subscriptions(), core_.events(), drops_));
      return true;
    }
    case wire::kWatch: {
      guint32 request, local;
      gboolean filtered;
      g_autoptr(GVariant) entries = nullptr;
      g_variant_get(body, "(uub@a(aymaymay))", &request, &local, &filtered, &entries);
      if (!c.privileged) {
        reply(c, request, false, "watches are for the daemon's uid and root");
        return true;
      }
      if (!local || c.watches.contains(local))
        return refuse("watch " + std::to_string(local) + ": id 0 or in use");
      reply(c, request, true, "");
      auto w = std::make_shared<Watch>();
      w->owner = c.serial;
      w->filtered = filtered;
      w->entries = wire::entries_of(entries);
      guint id = core_.next_watch_id();
      w->id = id;
      c.watches[local] = id;
      local_watch_[id] = local;
      core_.watch_as(std::move(w));
      return true;
    }
    case wire::kUnwatch: {
      guint32 local;
      g_variant_get(body, "(u)", &local);
      auto it = c.watches.find(local);
      if (it == c.watches.end()) return true;
      core_.unwatch(it->second);
      local_watch_.erase(it->second);
      c.watches.erase(it);
      return true;
    }
    case wire::kPing: {
      guint32 request;
      g_variant_get(body, "(u)", &request);
      reply(c, request, true, "");
      return true;
    }
    case wire::kReadState: {
      guint32 request;
      g_autoptr(GVariant) entries = nullptr;
      g_variant_get(body, "(u@a(aymaymay))", &request, &entries);
      read_state(c, request, wire::entries_of(entries));
      return true;
    }
  }
  return refuse("a frame only the daemon sends");
}

// Asks every other client's stateful declaration for its instances; the
// client answers its own. The reader is answered when all have, or after a
// bound that leaves it time to give up itself.
void Daemon::read_state(Connection &c, guint request,
                        std::vector<SubscribeExpression::Entry> entries) {
  constexpr guint kReadWaitMs = 1500;
  const guint id = evs::next_id(next_read_);
  Read &read = reads_[id];
  read.owner = c.serial;
  read.request = request;
  read.entries = std::move(entries);
  for (const auto &[did, d] : core_.live_declarations()) {
    if (!d->stateful || d->owner == c.serial) continue;
    Connection *producer = connection(d->owner);
    if (!producer) continue;
    guint state_request = evs::next_id(next_request_);
    pending_state_[state_request] = {did, 0, id};
    read.waiting.insert(state_request);
    send(*producer, wire::kStateRequest,
         g_variant_new("(uuut)", state_request, local_declaration_[did], 0u, core_.taken(did)));
  }
  if (read.waiting.empty()) return end_read(id, false);
  struct Timeout {
    Daemon *daemon;
    guint read;
  };
  read.timeout = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kReadWaitMs,
      [](gpointer p) -> gboolean {
        auto *t = static_cast<Timeout *>(p);
        auto it = t->daemon->reads_.find(t->read);
        if (it != t->daemon->reads_.end()) {
          it->second.timeout = 0;
          t->daemon->end_read(t->read, true);
        }
        return G_SOURCE_REMOVE;
      },
      new Timeout{this, id}, [](gpointer p) { delete static_cast<Timeout *>(p); });
}

void Daemon::answered(guint read, guint state_request) {
  auto it = reads_.find(read);
  if (it == reads_.end()) return;
  it->second.waiting.erase(state_request);
  if (it->second.waiting.empty()) end_read(read, false);
}

// Replies to the reader, naming the producers that did not answer in time.
void Daemon::end_read(guint id, bool timed_out) {
  auto it = reads_.find(id);
  if (it == reads_.end()) return;
  Read read = std::move(it->second);
  reads_.erase(it);
  if (read.timeout) g_source_remove(read.timeout);
  std::string missing;
  for (guint state_request : read.waiting) {
    auto p = pending_state_.find(state_request);
    if (p == pending_state_.end()) continue;
    if (std::shared_ptr<const Declared> d = core_.declared(p->second.declaration))
      missing += (missing.empty() ? "" : ", ") + d->producer_name + " (pid " +
                 std::to_string(d->producer_pid) + ", declaration " + std::to_string(d->id) + ")";
    pending_state_.erase(p);
  }
  if (timed_out && !missing.empty())
    g_debug("State read %u: no answer from %s", id, missing.c_str());
  if (Connection *reader = connection(read.owner)) reply(*reader, read.request, true, missing);
}

gboolean Daemon::on_signal(gpointer self) {
  g_main_loop_quit(static_cast<Daemon *>(self)->loop_);
  return G_SOURCE_REMOVE;
}

namespace {

constexpr std::array<std::string_view, 4> kValueForms = {"an int (-2147483648 to 2147483647)",
                                                         "a bool (true, false, 1 or 0)",
                                                         "a finite double", "a string"};

// A template's value as written after "TYPE:", the whole text or nothing.
std::optional<evs::Value> template_value(guint type, const std::string &text) {
  switch (type) {
    case EVENT_TYPE_INT: {
      gint64 n = 0;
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
      if (text.empty() || g_ascii_isspace(text[0]) || *end || errno == ERANGE || !std::isfinite(d))
        return std::nullopt;
      return evs::Value(d);
    }
    default: return evs::Value(text);
  }
}

}  // namespace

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
      if (std::strchr(keys[k], '.')) continue;
      g_autofree gchar *definition = g_key_file_get_string(file, groups[g], keys[k], nullptr);
      std::string_view sv = definition ? definition : "";
      std::string_view type = sv.substr(0, sv.find(':'));
      std::optional<std::string> value;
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

void Daemon::shutdown() {
  for (auto &[serial, c] : connections_) {
    send(*c, wire::kBye, g_variant_new_tuple(nullptr, 0));
    // Best effort: what the socket takes now.
    if (c->buffered()) (void)!write(c->fd, c->out.data() + c->out_at, c->buffered());
  }
  while (!connections_.empty()) close(*connections_.begin()->second, "the daemon ends", false);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (socket_file_) unlink(options_.socket.c_str());
}

int Daemon::run() {
  signal(SIGPIPE, SIG_IGN);
  if (!load_templates() || !listen_socket()) {
    if (socket_file_) unlink(options_.socket.c_str());
    return 1;
  }
  loop_ = g_main_loop_new(nullptr, FALSE);
  g_unix_fd_add(listen_fd_, G_IO_IN, on_accept, this);
  g_unix_signal_add(SIGTERM, on_signal, this);
  g_unix_signal_add(SIGINT, on_signal, this);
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

Harness::~Harness() {
  daemon_->shutdown();
}

void Harness::adopt(int fd, uid_t uid, pid_t pid) {
  set_nonblocking(fd);
  daemon_->adopt(fd, ucred{pid, uid, getgid()});
}

}  // namespace wyd
