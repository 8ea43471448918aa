// wyeventd's daemon: one GLib main loop serving every client connection
// (docs/protocol.md); main.cpp reads the command line.
#include "daemon.h"

#include <errno.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <grp.h>
#include <linux/sockios.h>
#include <malloc.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core.h"
#include "policy.h"
#include "quotas.h"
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
  std::size_t in_at = 0;  // handled so far of in
  std::string out;
  std::size_t out_at = 0;  // written so far of out
  // The client's own ids and the core's.
  std::unordered_map<guint, guint> declarations;   // client's -> core's
  std::unordered_map<guint, guint> subscriptions;  // client's -> core's
  std::unordered_map<guint, guint> watches;        // client's -> core's
  std::set<guint> schemas_sent;                    // core declaration ids
  std::string program;                             // as it may be logged
  bool dirty = false;  // frames to write once the frames being read are handled
  bool cut = false;    // let go: nothing more is written to it
  // Flow control (docs/protocol.md, "Slow consumers").
  bool congested = false;       // past the high-water mark, not yet back to the low one
  gint64 progress = 0;          // while congested: when it was last seen reading
  int socket_unread = 0;        // while congested: the socket's unread bytes when last seen
  guint stall_source = 0;       // cuts it when nothing was taken for kStall
  std::set<guint64> holds;      // connections not read until it drains
  std::set<guint64> waits_for;  // congested connections its frames wait for
  // Held off: what it holds, when it came, what it may see.
  Credentials credentials;
  gint64 connected_at = 0;
  gint64 frame_started = 0;    // first byte of the frame still arriving, or 0
  std::size_t unfinished = 0;  // bytes of it, counted for the uid
  std::size_t held = 0;        // bytes of schemas and filters, counted for the uid
  bool refusal_logged = false;
  std::unordered_map<guint, bool> receivable;  // by the policy, per core declaration

  std::size_t buffered() const { return out.size() - out_at; }
};

// A congested connection that takes nothing for this long is let go.
constexpr gint64 kStall = 250 * G_TIME_SPAN_MILLISECOND;

// Bytes written to fd that its peer has not read yet.
int socket_unread(int fd) {
  int n = 0;
  return ioctl(fd, SIOCOUTQ, &n) == 0 ? n : 0;
}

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
    for (guint source : {closing_source_, resume_source_, deadline_source_, reaper_source_,
                         listen_source_, trim_source_})
      if (source) g_source_remove(source);
    if (reserve_fd_ >= 0) ::close(reserve_fd_);
  }

  int run();
  void adopt(int fd, const ucred &cred);
  void shutdown();

 private:
  // Sink.
  void deliver(const Subscription &s, const ServiceEvent &, guint) override {
    // A closed client's subscriptions may still be being removed.
    if (connections_.contains(s.owner)) batch_[s.owner].push_back(local_subscription_[s.id]);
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
  void watch_event(const Watch &w, guint id, const ServiceEvent &event, guint) override;

  bool listen_socket();
  static gboolean on_accept(gint fd, GIOCondition, gpointer self);
  static gboolean on_readable(gint fd, GIOCondition, gpointer conn);
  static gboolean on_writable(gint fd, GIOCondition, gpointer conn);
  static gboolean on_signal(gpointer self);
  static gboolean on_stall(gpointer conn);
  static gboolean on_resume(gpointer self);
  void accept_one();
  bool allowed(uid_t uid, gid_t gid, int fd) const;
  void read_from(Connection &c);
  bool handle_frames(Connection &c, std::size_t budget = SIZE_MAX);
  bool handle(Connection &c, guint32 kind, GVariant *body);
  void send(Connection &c, guint32 kind, GVariant *body);
  void queued(Connection &c);
  void congest(Connection &c);
  bool waits(const Connection &c, guint64 serial);
  void arm_stall(Connection &c, gint64 after);
  void release(Connection &c);
  void cut(Connection &c, const std::string &why);
  void flush(Connection &c);
  void flush_dirty();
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
  // Held off (quotas.cpp, policy.cpp).
  bool refused(Connection &c, guint32 kind, guint id, const std::string &why);
  std::string over_quota(const Connection &c, guint32 kind, std::size_t bytes) const;
  void charge(Connection &c, std::size_t bytes);
  void release(Connection &c, std::size_t bytes);
  bool receivable(Connection &c, const Declared &d);
  void forget_declaration(guint id);
  void end_owner(Connection &c);
  // FALSE when it closed c.
  bool count_unfinished(Connection &c, bool frame_done);
  void watch_deadlines();
  void out_of_descriptors();
  void trim(std::size_t freed);
  bool reap();
  guint new_request_id();

  Options options_;
  Core core_{*this};
  GMainLoop *loop_ = nullptr;
  int listen_fd_ = -1;
  bool socket_file_ = false;      // ours to remove
  bool listener_paused_ = false;  // out of descriptors
  guint64 next_serial_ = 0;
  std::map<guint64, std::unique_ptr<Connection>> connections_;
  std::unordered_map<guint, guint> local_subscription_;  // core's -> client's
  std::unordered_map<guint, guint> local_declaration_;   // core's -> client's
  std::unordered_map<guint, guint> local_watch_;         // core's -> client's
  std::unordered_map<Owner, std::vector<guint>> batch_;  // deliveries of the send under way
  std::unordered_map<guint, PendingState> pending_state_;
  std::map<guint, Read> reads_;
  guint next_read_ = 0;
  guint64 drops_ = 0;
  std::vector<Connection *> closing_;  // closed once the current frame is handled
  guint closing_source_ = 0;
  Connection *reading_ = nullptr;  // whose frames are being handled
  std::vector<guint64> dirty_;     // connections with frames to write
  std::vector<guint64> resuming_;  // connections to read again
  guint resume_source_ = 0;
  // Held off.
  Ledger ledger_;
  Policy policy_;
  guint64 refusals_ = 0;
  guint listen_source_ = 0;
  int reserve_fd_ = -1;  // closed to accept and turn away a client when out of descriptors
  bool out_of_fds_ = false;
  guint deadline_source_ = 0;
  std::unordered_map<guint, std::set<Owner>> schema_holders_;  // declaration -> consumers
  struct Reaping {
    Owner owner;
    std::vector<guint> declarations;                   // core's, in order
    std::size_t next = 0;                              // of declarations, the next to end
    std::unordered_map<guint, guint> declaration_ids;  // client's -> core's
    std::unordered_map<guint, guint> subscriptions;    // client's -> core's
  };
  std::deque<Reaping> reaping_;  // what closed clients held, ended in slices
  guint reaper_source_ = 0;
  guint trim_source_ = 0;
  std::size_t reaped_ = 0;  // records ended since the allocator last gave back
  static constexpr std::size_t kTrimEvery = 20000;
};

std::string peer(const Connection &c) {
  // c.program is printable already.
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
  std::string why;
  if (!prepare_socket_directory(dir, options_.allow_group, &why)) {
    g_critical("The socket's directory %s is refused: %s", dir, why.c_str());
    return false;
  }
  struct stat st;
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
  if (fd < 0) {
    if (errno == EMFILE || errno == ENFILE) out_of_descriptors();
    return;
  }
  out_of_fds_ = false;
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
  std::string refusal;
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
  ++ledger_.of(cred.uid).connections;
  c->connected_at = g_get_monotonic_time();
  c->credentials.uid = cred.uid;
  c->credentials.groups.push_back(cred.gid);
  if (!policy_.empty()) {
    std::array<gid_t, 256> groups;
    socklen_t len = sizeof groups;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0)
      c->credentials.groups.insert(c->credentials.groups.end(), groups.begin(),
                                   groups.begin() + len / sizeof(gid_t));
  }
  c->read_source = g_unix_fd_add(fd, G_IO_IN, on_readable, c.get());
  g_debug("Accepted %s", peer(*c).c_str());
  connections_.emplace(c->serial, std::move(c));
  watch_deadlines();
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
  handle_frames(c);
}

// Handles c's whole frames until one makes it wait for a congested
// connection; then c is not read until that one drains. TRUE when it
// stopped after budget frames, with more to handle.
bool Daemon::handle_frames(Connection &c, std::size_t budget) {
  struct Reading {
    Daemon &d;
    ~Reading() {
      d.reading_ = nullptr;
      d.flush_dirty();
    }
  } reading{*this};
  reading_ = &c;
  std::size_t at = c.in_at;
  const guint64 serial = c.serial;
  while (c.waits_for.empty() && c.in.size() - at >= wire::kHeader) {
    if (!budget--) {
      c.in_at = at;
      return true;
    }
    guint32 le;
    std::memcpy(&le, c.in.data() + at, sizeof le);
    const std::size_t size = GUINT32_FROM_LE(le);
    if (size > wire::kMaxFrame) {
      bad_frame(c, "frame of " + std::to_string(size) + " bytes, more than 1 MiB");
      return false;
    }
    if (c.in.size() - at - wire::kHeader < size) break;
    GVariant *raw = nullptr;
    std::string why;
    guint32 kind = wire::parse(reinterpret_cast<const guint8 *>(c.in.data() + at + wire::kHeader),
                               size, &raw, &why);
    at += wire::kHeader + size;
    if (!kind) {
      bad_frame(c, why);
      return false;
    }
    g_autoptr(GVariant) body = raw;
    if (!handle(c, kind, body)) return false;  // closed
    if (!connections_.contains(serial)) return false;
  }
  c.in.erase(0, at);
  c.in_at = 0;
  if (!count_unfinished(c, at > 0)) return false;  // closed
  if (!c.waits_for.empty() && c.read_source) g_source_remove(std::exchange(c.read_source, 0));
  return false;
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
  if (c.fd < 0 || c.cut) {
    g_variant_unref(g_variant_ref_sink(body));
    return;
  }
  std::string frame = wire::frame(kind, body);
  if (frame.size() > wire::kHeader + wire::kMaxFrame) {
    // Never written: the client would take it for a broken stream.
    g_warning("Dropped a frame of %zu bytes for %s, more than the 1 MiB a frame may have",
              frame.size(), peer(c).c_str());
    ++drops_;
    return;
  }
  c.out += frame;
  queued(c);
}

// Frames were added to c.out: written at once, or after the frames being
// handled, in one write per connection.
void Daemon::queued(Connection &c) {
  if (c.buffered() > options_.max_buffer) congest(c);
  if (!reading_) {
    if (!c.write_source) flush(c);
    return;
  }
  if (!c.dirty) {
    c.dirty = true;
    dirty_.push_back(c.serial);
  }
}

void Daemon::flush_dirty() {
  for (guint64 serial : std::exchange(dirty_, {})) {
    Connection *c = connection(serial);
    if (!c) continue;
    c->dirty = false;
    if (!c->write_source) flush(*c);
  }
}

// c has more unread than the high-water mark: whoever's frame put it there
// waits, unread, until c is back under the low-water mark or let go.
void Daemon::congest(Connection &c) {
  if (!c.congested) {
    c.congested = true;
    c.progress = g_get_monotonic_time();
    c.socket_unread = socket_unread(c.fd);
    arm_stall(c, kStall);
  }
  // A client may stop reading while it cannot write: a wait for c, or for
  // whoever c waits for, would then never end.
  if (!reading_ || waits(c, reading_->serial)) return;
  reading_->waits_for.insert(c.serial);
  c.holds.insert(reading_->serial);
}

// Whether c is, or waits for (directly or not), the connection serial.
bool Daemon::waits(const Connection &c, guint64 serial) {
  if (c.serial == serial) return true;
  for (guint64 other : c.waits_for) {
    const Connection *o = connection(other);
    if (o && waits(*o, serial)) return true;
  }
  return false;
}

void Daemon::arm_stall(Connection &c, gint64 after) {
  if (c.stall_source) g_source_remove(c.stall_source);
  const guint ms =
      static_cast<guint>((after + G_TIME_SPAN_MILLISECOND - 1) / G_TIME_SPAN_MILLISECOND);
  c.stall_source = g_timeout_add(ms, on_stall, &c);
}

gboolean Daemon::on_stall(gpointer p) {
  auto &c = *static_cast<Connection *>(p);
  c.stall_source = 0;
  if (!c.congested || c.cut) return G_SOURCE_REMOVE;
  // One the daemon holds back may not read until its own writes go: its
  // time starts once it is read again.
  if (!c.waits_for.empty()) c.progress = g_get_monotonic_time();
  // The socket takes more only once the client read much of it: what it
  // holds shrinking says the client reads.
  const int unread = socket_unread(c.fd);
  if (unread < c.socket_unread) c.progress = g_get_monotonic_time();
  c.socket_unread = unread;
  const gint64 idle = g_get_monotonic_time() - c.progress;
  if (idle < kStall) {
    c.daemon->arm_stall(c, kStall - idle);
    return G_SOURCE_REMOVE;
  }
  // A consumer that does not read holds nobody up for long: it is let go.
  c.daemon->cut(c, "read nothing for 250 ms with " + std::to_string(c.buffered()) +
                       " bytes unread, more than --max-buffer " +
                       std::to_string(c.daemon->options_.max_buffer));
  return G_SOURCE_REMOVE;
}

// Whoever waited for c alone is read again.
void Daemon::release(Connection &c) {
  for (guint64 serial : std::exchange(c.holds, {})) {
    Connection *held = connection(serial);
    if (!held) continue;
    held->waits_for.erase(c.serial);
    if (!held->waits_for.empty()) continue;
    if (held->congested) held->progress = g_get_monotonic_time();
    resuming_.push_back(serial);
    if (!resume_source_)
      resume_source_ = g_idle_add_full(G_PRIORITY_DEFAULT, on_resume, this, nullptr);
  }
}

// The frames read before they waited, a few of each connection in turn, so
// that those that waited share the room alike; then they are read again.
gboolean Daemon::on_resume(gpointer self) {
  constexpr std::size_t kTurn = 16;  // frames
  auto *d = static_cast<Daemon *>(self);
  d->resume_source_ = 0;
  std::vector<guint64> turn = std::exchange(d->resuming_, {});
  while (!turn.empty()) {
    std::vector<guint64> again;
    for (guint64 serial : turn) {
      Connection *c = d->connection(serial);
      if (!c || c->cut || !c->waits_for.empty()) continue;
      const bool more = d->handle_frames(*c, kTurn);
      c = d->connection(serial);
      if (!c || c->cut || !c->waits_for.empty()) continue;
      if (more)
        again.push_back(serial);
      else if (!c->read_source)
        c->read_source = g_unix_fd_add(c->fd, G_IO_IN, on_readable, c);
    }
    turn = std::move(again);
  }
  return G_SOURCE_REMOVE;
}

// Lets c go: it is neither read nor written again, and closed.
void Daemon::cut(Connection &c, const std::string &why) {
  if (c.cut) return;
  g_warning("Closing %s: %s", peer(c).c_str(), why.c_str());
  c.cut = true;
  c.congested = false;
  if (c.stall_source) g_source_remove(std::exchange(c.stall_source, 0));
  if (c.read_source) g_source_remove(std::exchange(c.read_source, 0));
  if (c.write_source) g_source_remove(std::exchange(c.write_source, 0));
  release(c);
  doom(c);
}

void Daemon::flush(Connection &c) {
  if (c.cut) return;
  bool took = false;
  while (c.out_at < c.out.size()) {
    ssize_t n = write(c.fd, c.out.data() + c.out_at, c.out.size() - c.out_at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errno != EAGAIN) {
        cut(c, std::string("cannot write: ") + g_strerror(errno));
        return;
      }
      break;
    }
    c.out_at += static_cast<std::size_t>(n);
    took = true;
  }
  if (took && c.congested) {
    if (c.buffered() <= options_.max_buffer / 2) {
      c.congested = false;
      if (c.stall_source) g_source_remove(std::exchange(c.stall_source, 0));
      release(c);
    } else {
      c.progress = g_get_monotonic_time();
      c.socket_unread = socket_unread(c.fd);
    }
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
  if (reading_ == &c) reading_ = nullptr;
  if (c.read_source) g_source_remove(c.read_source);
  if (c.write_source) g_source_remove(c.write_source);
  if (c.stall_source) g_source_remove(c.stall_source);
  release(c);
  for (guint64 other : c.waits_for)
    if (Connection *o = connection(other)) o->holds.erase(serial);
  ::close(c.fd);
  c.fd = -1;
  for (const auto &[local, global] : c.watches) local_watch_.erase(global);
  std::vector<std::pair<guint, guint>> unanswered;  // read, state request
  std::erase_if(pending_state_, [&](const auto &entry) {
    const Declared *d = core_.declared(entry.second.declaration).get();
    const Subscription *s = core_.subscription(entry.second.subscription);
    const bool gone =
        !d || d->owner == serial || (entry.second.subscription && (!s || s->owner == serial));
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
  end_owner(c);
  connections_.erase(serial);
  // A producer gone has nothing more to say to the reads it was asked for.
  for (const auto &[read, state_request] : unanswered) answered(read, state_request);
}

void Daemon::reply(Connection &c, guint request, bool ok, std::string_view why) {
  send(c, wire::kReply, g_variant_new("(ub@ay)", request, ok, wire::bytes(why)));
}

void Daemon::ensure_schema(Connection &c, const Declared &d) {
  if (!c.schemas_sent.insert(d.id).second) return;
  schema_holders_[d.id].insert(c.serial);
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

namespace {

// Where a DELIVER frame's subscription ids start: after the header, the
// kind, the variant's alignment to 8 and the schema id.
constexpr std::size_t kDeliverIds = wire::kHeader + 8 + 4;

// DELIVER frames of one event, serialised once per number of ids: frames
// with as many ids differ only in them, as fixed-size arrays lie in place.
class Deliveries {
 public:
  Deliveries(guint schema, const ServiceEvent &event, guint operation, GVariant *values)
      : schema_(schema), operation_(operation), event_(event), values_(values) {}

  const std::string &frame(const std::vector<guint> &ids) {
    const std::size_t n = ids.size() * sizeof(guint);
    auto it = std::find_if(built_.begin(), built_.end(),
                           [&](const Built &b) { return b.ids == ids.size(); });
    if (it != built_.end() && it->in_place) {
      std::memcpy(it->frame.data() + kDeliverIds, ids.data(), n);
      return it->frame;
    }
    std::string frame = wire::frame(
        wire::kDeliver, g_variant_new("(u@auuxx@av)", schema_,
                                      g_variant_new_fixed_array(G_VARIANT_TYPE_UINT32, ids.data(),
                                                                ids.size(), sizeof(guint)),
                                      operation_, static_cast<gint64>(event_.seconds),
                                      static_cast<gint64>(event_.microseconds), values_));
    // Should the layout ever differ, each frame is serialised on its own.
    const bool in_place = frame.size() >= kDeliverIds + n &&
                          std::memcmp(frame.data() + kDeliverIds, ids.data(), n) == 0;
    if (it == built_.end()) it = built_.insert(built_.end(), Built{ids.size(), {}, in_place});
    it->frame = std::move(frame);
    return it->frame;
  }

 private:
  struct Built {
    std::size_t ids;
    std::string frame;
    bool in_place;
  };
  guint schema_;
  guint operation_;
  const ServiceEvent &event_;
  GVariant *values_;
  std::vector<Built> built_;
};

}  // namespace

// Each connection with matching subscriptions gets the event once, with the
// list of its subscriptions that match.
// received: the event's values as they came, checked, which go on unchanged.
void Daemon::send_batch(const Declared &d, const ServiceEvent &event, guint operation,
                        GVariant *received) {
  if (batch_.empty()) return;
  g_autoptr(GVariant) values =
      received ? g_variant_ref(received) : g_variant_ref_sink(wire::values(event.values));
  // A frame has room for this many subscriptions beside the values.
  constexpr std::size_t kDeliverOverhead = 64;
  const std::size_t size = g_variant_get_size(values) + kDeliverOverhead;
  const std::size_t room = size < wire::kMaxFrame ? (wire::kMaxFrame - size) / sizeof(guint) : 1;
  Deliveries deliveries(d.id, event, operation, values);
  std::vector<guint> part;
  for (auto &[owner, subs] : batch_) {
    Connection *c = connection(owner);
    if (!c || c->fd < 0 || c->cut || !receivable(*c, d)) continue;
    ensure_schema(*c, d);
    for (std::size_t at = 0; at < subs.size(); at += room) {
      const std::size_t n = std::min(room, subs.size() - at);
      part.assign(subs.begin() + static_cast<std::ptrdiff_t>(at),
                  subs.begin() + static_cast<std::ptrdiff_t>(at + n));
      c->out += deliveries.frame(n == subs.size() ? subs : part);
    }
    queued(*c);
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
  guint request = new_request_id();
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

void Daemon::watch_event(const Watch &w, guint id, const ServiceEvent &event, guint) {
  Connection *c = connection(w.owner);
  if (!c) return;
  send(*c, wire::kWatchEvent,
       g_variant_new("(uuxx@av)", local_watch_[w.id], id, static_cast<gint64>(event.seconds),
                     static_cast<gint64>(event.microseconds), wire::values(event.values)));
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
      c.program = printable(wire::text_of(program));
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
             c.program.c_str());  // escaped: a name cannot forge a log line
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
      const std::size_t bytes = cost(*d->schema) + cost(d->values);
      if (std::string why_not = over_quota(c, wire::kDeclare, bytes); !why_not.empty())
        return refused(c, wire::kDeclare, local, why_not);
      if (std::string why_not = policy_.may_declare(c.credentials, *d->schema); !why_not.empty())
        return refused(c, wire::kDeclare, local, why_not);
      charge(c, bytes);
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
        if (auto d = core_.declared(it->second)) release(c, cost(*d->schema) + cost(d->values));
        core_.undeclare(c.serial, it->second);
        forget_declaration(it->second);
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
      const std::size_t bytes = cost(s->entries);
      std::string why_not = check_filter(s->entries, options_.limits.entries_per_filter);
      if (why_not.empty()) why_not = over_quota(c, wire::kSubscribe, bytes);
      if (why_not.empty()) why_not = policy_.may_subscribe(c.credentials, s->entries);
      if (!why_not.empty()) return refused(c, wire::kSubscribe, local, why_not);
      charge(c, bytes);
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
        if (const Subscription *s = core_.subscription(it->second)) release(c, cost(s->entries));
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
      std::shared_ptr<const Declared> d = core_.declared(it->second.declaration);
      // Only the producer asked may answer, and only once.
      if (d && d->owner != c.serial) return true;
      PendingState p = it->second;
      pending_state_.erase(it);
      if (!d) return true;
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
           g_variant_new("(uuuuttt)", request, static_cast<guint>(connections_.size()),
                         core_.declarations(), core_.subscriptions(), core_.events(), drops_,
                         refusals_));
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
      auto w = std::make_shared<Watch>();
      w->owner = c.serial;
      w->filtered = filtered;
      w->entries = wire::entries_of(entries);
      std::string why_not = check_filter(w->entries, options_.limits.entries_per_filter);
      if (why_not.empty()) why_not = over_quota(c, wire::kWatch, 0);
      if (!why_not.empty()) {
        refused(c, wire::kWatch, local, why_not);
        reply(c, request, false, why_not);
        return true;
      }
      reply(c, request, true, "");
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
    guint state_request = new_request_id();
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
    if (c->buffered() && !c->cut) (void)!write(c->fd, c->out.data() + c->out_at, c->buffered());
  }
  while (!connections_.empty()) close(*connections_.begin()->second, "the daemon ends", false);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (socket_file_) unlink(options_.socket.c_str());
}

int Daemon::run() {
  signal(SIGPIPE, SIG_IGN);
  if (!options_.policy.empty()) {
    std::string why;
    if (!policy_.load(options_.policy, &why)) {
      g_critical("%s", why.c_str());
      return 1;
    }
  }
  if (!load_templates() || !listen_socket()) {
    if (socket_file_) unlink(options_.socket.c_str());
    return 1;
  }
  loop_ = g_main_loop_new(nullptr, FALSE);
  listen_source_ = g_unix_fd_add(listen_fd_, G_IO_IN, on_accept, this);
  reserve_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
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

// ---------------------------------------------------------------------------
// Held off: quotas, deadlines, the policy, descriptors, and what a closed
// client leaves behind.

// Refuses a declaration, subscription or watch of c and keeps the connection.
bool Daemon::refused(Connection &c, guint32 kind, guint id, const std::string &why) {
  ++refusals_;
  if (!std::exchange(c.refusal_logged, true))
    g_warning("Refused %s %u of %s: %s (further refusals of this client are not logged)",
              kind == wire::kDeclare     ? "declaration"
              : kind == wire::kSubscribe ? "subscription"
                                         : "watch",
              id, peer(c).c_str(), why.c_str());
  // A watch is answered in its REPLY.
  if (kind != wire::kWatch)
    send(c, wire::kRefused, g_variant_new("(uu@ay)", kind, id, wire::bytes(why)));
  return true;
}

std::string Daemon::over_quota(const Connection &c, guint32 kind, std::size_t bytes) const {
  const Limits &l = options_.limits;
  auto count = [](std::size_t n, std::size_t most, const char *what, const char *option) {
    return n < most ? std::string()
                    : "the client has " + std::to_string(n) + " " + what + ", the most " + option +
                          " allows";
  };
  std::string why;
  if (kind == wire::kDeclare)
    why = count(c.declarations.size(), l.declarations_per_client, "declarations",
                "--max-declarations");
  else if (kind == wire::kSubscribe)
    why = count(c.subscriptions.size(), l.subscriptions_per_client, "subscriptions",
                "--max-subscriptions");
  else
    why = count(c.watches.size(), l.watches_per_client, "watches", "--max-watches");
  if (!why.empty()) return why;
  auto it = ledger_.find(c.uid);
  const std::size_t held = it ? it->bytes : 0;
  if (held + bytes > l.bytes_per_uid)
    return "uid " + std::to_string(c.uid) + " holds " + std::to_string(held) +
           " bytes of schemas and filters; " + std::to_string(bytes) + " more exceed --max-bytes " +
           std::to_string(l.bytes_per_uid);
  return {};
}

void Daemon::charge(Connection &c, std::size_t bytes) {
  c.held += bytes;
  ledger_.of(c.uid).bytes += bytes;
}

void Daemon::release(Connection &c, std::size_t bytes) {
  bytes = std::min(bytes, c.held);
  c.held -= bytes;
  Held &h = ledger_.of(c.uid);
  h.bytes -= std::min(bytes, h.bytes);
}

bool Daemon::receivable(Connection &c, const Declared &d) {
  if (policy_.empty()) return true;
  auto [it, added] = c.receivable.emplace(d.id, false);
  if (added) {
    it->second = policy_.may_receive(c.credentials, *d.schema);
    schema_holders_[d.id].insert(c.serial);  // forgotten with the schema
  }
  return it->second;
}

// Consumers forget the schema of a declaration that ended.
void Daemon::forget_declaration(guint id) {
  auto it = schema_holders_.find(id);
  if (it == schema_holders_.end()) return;
  for (Owner owner : it->second) {
    if (Connection *c = connection(owner)) {
      // After the Deleted events of its end, which still name it.
      if (c->schemas_sent.erase(id)) send(*c, wire::kSchemaEnded, g_variant_new("(u)", id));
      c->receivable.erase(id);
    }
  }
  schema_holders_.erase(it);
}

// Everything c held ends: watches now, declarations and subscriptions in
// slices, so that a client with a million of them holds nobody up.
void Daemon::end_owner(Connection &c) {
  const Owner serial = c.serial;
  Held &h = ledger_.of(c.uid);
  h.connections -= std::min<std::size_t>(h.connections, 1);
  h.bytes -= std::min(h.bytes, c.held);
  h.unfinished -= std::min(h.unfinished, c.unfinished);
  if (h.connections < options_.limits.connections_per_uid) h.told = false;
  ledger_.settle(c.uid);
  for (const auto &[local, global] : c.watches) core_.unwatch(global);
  auto unhold = [&](guint id) {
    auto it = schema_holders_.find(id);
    if (it != schema_holders_.end() && it->second.erase(serial) && it->second.empty())
      schema_holders_.erase(it);
  };
  for (guint id : c.schemas_sent) unhold(id);
  for (const auto &[id, allowed] : c.receivable) unhold(id);
  const std::size_t freed = c.schemas_sent.size();
  if (!c.declarations.empty() || !c.subscriptions.empty()) {
    Reaping r{serial, {}, 0, std::move(c.declarations), std::move(c.subscriptions)};
    c.declarations.clear();
    c.subscriptions.clear();
    // In the order of their ids, as watches hear of them.
    r.declarations.reserve(r.declaration_ids.size());
    for (const auto &[local, global] : r.declaration_ids) r.declarations.push_back(global);
    std::sort(r.declarations.begin(), r.declarations.end());
    reaping_.push_back(std::move(r));
    // A client that held little is done with at once.
    if (reap() && !reaper_source_)
      reaper_source_ = g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer self) -> gboolean {
            auto *d = static_cast<Daemon *>(self);
            if (d->reap()) return G_SOURCE_CONTINUE;
            d->reaper_source_ = 0;
            return G_SOURCE_REMOVE;
          },
          this, nullptr);
  }
  trim(freed);
  if (listener_paused_ && listen_fd_ >= 0) {
    listener_paused_ = false;
    listen_source_ = g_unix_fd_add(listen_fd_, G_IO_IN, on_accept, this);
  }
}

// What much freed gives back to the system: tables shrink, the allocator's
// free pages go.
// Ends what closed clients held, declarations first, for a few milliseconds;
// TRUE while more is left. Frames of others are read between two slices.
bool Daemon::reap() {
  const gint64 until = g_get_monotonic_time() + 5000;
  std::size_t n = 0;
  auto spent = [&] {
    if (++n % 256 || g_get_monotonic_time() <= until) return false;
    // What the slices free goes back as they go: all of it at the end would
    // hold the allocator for as long as a few hundred slices.
    if ((reaped_ += n) >= kTrimEvery) {
      reaped_ = 0;
      malloc_trim(0);
    }
    return true;
  };
  while (!reaping_.empty()) {
    Reaping &r = reaping_.front();
    while (r.next < r.declarations.size()) {
      const guint id = r.declarations[r.next++];
      core_.undeclare(r.owner, id, EVENT_WATCH_PRODUCER_GONE);
      forget_declaration(id);
      local_declaration_.erase(id);
      if (spent()) return true;
    }
    if (!r.declaration_ids.empty()) {
      r.declaration_ids = {};
      r.declarations = {};
    }
    while (!r.subscriptions.empty()) {
      auto it = r.subscriptions.begin();
      local_subscription_.erase(it->second);
      core_.unsubscribe(r.owner, it->second);
      r.subscriptions.erase(it);
      if (spent()) return true;
    }
    reaping_.pop_front();
  }
  trim(n);
  return false;
}

// A while after the last close, not on every one of a crowd leaving (the
// slices of a large one give back as they go).
void Daemon::trim(std::size_t freed) {
  if (freed >= 1024)
    for (auto *m : {&local_subscription_, &local_declaration_, &local_watch_})
      if (m->size() < m->bucket_count() / 8) m->rehash(0);
  // When the last slice is done: malloc_trim holds the allocator while it
  // gives back (about half a millisecond per MiB freed since the last time).
  if (!reaping_.empty()) return;
  if (trim_source_) g_source_remove(trim_source_);
  trim_source_ = g_timeout_add(
      200,
      [](gpointer self) -> gboolean {
        auto *d = static_cast<Daemon *>(self);
        d->trim_source_ = 0;
        if (d->schema_holders_.size() < d->schema_holders_.bucket_count() / 8)
          d->schema_holders_.rehash(0);
        const gint64 t0 = g_get_monotonic_time();
        malloc_trim(0);
        g_debug("Gave freed memory back to the system in %" G_GINT64_FORMAT " us",
                g_get_monotonic_time() - t0);
        return G_SOURCE_REMOVE;
      },
      this);
}

// Bytes of frames still arriving count for the uid; a frame has its time to
// arrive whole.
bool Daemon::count_unfinished(Connection &c, bool frame_done) {
  if (c.in.empty()) {
    c.frame_started = 0;
    if (c.in.capacity() > 65536) std::string().swap(c.in);
  } else if (frame_done || !c.frame_started) {
    c.frame_started = g_get_monotonic_time();
    watch_deadlines();
  }
  Held &h = ledger_.of(c.uid);
  h.unfinished = h.unfinished - std::min(h.unfinished, c.unfinished) + c.in.size();
  c.unfinished = c.in.size();
  if (h.unfinished > options_.limits.unfinished_per_uid) {
    ++refusals_;
    g_warning(
        "Closing %s: uid %u holds %zu bytes of unfinished frames, more than "
        "--max-unfinished %zu",
        peer(c).c_str(), c.uid, h.unfinished, options_.limits.unfinished_per_uid);
    close(c, "too many unfinished bytes", true);
    return false;
  }
  return true;
}

// Closes connections that said no HELLO in time or leave a frame unfinished
// too long; runs while any might.
void Daemon::watch_deadlines() {
  if (deadline_source_) return;
  deadline_source_ = g_timeout_add(
      250,
      [](gpointer self) -> gboolean {
        auto *d = static_cast<Daemon *>(self);
        const gint64 now = g_get_monotonic_time();
        const Limits &l = d->options_.limits;
        std::vector<std::pair<Connection *, const char *>> late;
        bool waiting = false;
        for (auto &[serial, c] : d->connections_) {
          if (c->fd < 0) continue;
          if (!c->welcomed && now - c->connected_at > l.hello_us)
            late.emplace_back(c.get(), "no hello in time");
          else if (c->frame_started && now - c->frame_started > l.frame_us)
            late.emplace_back(c.get(), "a frame unfinished in time");
          else
            waiting = waiting || !c->welcomed || c->frame_started;
        }
        for (auto [c, why] : late) {
          g_warning("Closing %s: %s (HELLO within %" G_GINT64_FORMAT
                    " ms of connecting, each frame within %" G_GINT64_FORMAT " ms)",
                    peer(*c).c_str(), why, l.hello_us / 1000, l.frame_us / 1000);
          d->close(*c, why, true);
        }
        if (waiting) return G_SOURCE_CONTINUE;
        d->deadline_source_ = 0;
        return G_SOURCE_REMOVE;
      },
      this);
}

// accept4 failed for want of descriptors: the client is turned away with a
// word, through the one kept in reserve, or the listener rests until a
// connection closes; either way the loop does not spin on it.
void Daemon::out_of_descriptors() {
  if (!std::exchange(out_of_fds_, true))
    g_warning(
        "Out of file descriptors with %zu clients: new clients are turned away until "
        "one leaves",
        connections_.size());
  ++refusals_;
  if (reserve_fd_ >= 0) {
    ::close(reserve_fd_);
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      std::string frame = wire::frame(
          wire::kWelcome, g_variant_new("(ub@ay)", wire::kVersion, FALSE,
                                        wire::bytes("the daemon is out of file descriptors")));
      (void)!write(fd, frame.data(), frame.size());
      ::close(fd);
    }
    reserve_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (reserve_fd_ >= 0) return;
  }
  if (listen_source_) g_source_remove(std::exchange(listen_source_, 0));
  listener_paused_ = true;
}

guint Daemon::new_request_id() {
  guint id;
  do id = unguessable_id();
  while (pending_state_.contains(id));
  return id;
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
