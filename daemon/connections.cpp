// Connections: reading frames, writing them in one go per connection, and
// pacing clients whose frames wait for a congested one (docs/protocol.md,
// "Slow consumers").
#include <errno.h>
#include <glib-unix.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "daemon_private.h"

namespace wyd {

namespace {

// Bytes written to fd that its peer has not read yet.
int socket_unread(int fd) {
  int n = 0;
  return ioctl(fd, SIOCOUTQ, &n) == 0 ? n : 0;
}

}  // namespace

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
      return bad_frame(c, "frame of " + std::to_string(size) + " bytes, more than 1 MiB");
    }
    if (c.in.size() - at - wire::kHeader < size) break;
    const std::string_view body(c.in.data() + at + wire::kHeader, size);
    at += wire::kHeader + size;
    // Events, the most of what comes, are read in place.
    const bool handled =
        c.welcomed && wire::kind_of(body) == wire::kSend ? handle_send(c, body) : handle(c, body);
    if (!handled) return false;  // closed
    if (!connections_.contains(serial)) return false;
  }
  c.in.erase(0, at);
  c.in_at = 0;
  if (!count_unfinished(c, at > 0)) return false;  // closed
  if (!c.waits_for.empty() && c.read_source) g_source_remove(std::exchange(c.read_source, 0));
  return false;
}

bool Daemon::bad_frame(Connection &c, const std::string &why) {
  g_warning("Closing %s: bad frame: %s", peer(c).c_str(), why.c_str());
  close(c, "bad frame", true);
  return false;
}

Connection *Daemon::connection(Owner owner) {
  auto it = connections_.find(owner);
  return it == connections_.end() ? nullptr : it->second.get();
}

// Checks a body through GVariant and handles it.
bool Daemon::handle(Connection &c, std::string_view body) {
  GVariant *raw = nullptr;
  std::string why;
  guint32 kind =
      wire::parse(reinterpret_cast<const guint8 *>(body.data()), body.size(), &raw, &why);
  if (!kind) return bad_frame(c, why);
  g_autoptr(GVariant) parsed = raw;
  return handle(c, kind, parsed);
}

void Daemon::send(Connection &c, guint32 kind, GVariant *body) {
  if (c.fd < 0 || c.cut) {
    g_variant_unref(g_variant_ref_sink(body));
    return;
  }
  send(c, wire::frame(kind, body));
}

void Daemon::send(Connection &c, const std::string &frame) {
  if (c.fd < 0 || c.cut) return;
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
void Daemon::release_waiters(Connection &c) {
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
  release_waiters(c);
  close_soon(c);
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
      release_waiters(c);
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
void Daemon::close_soon(Connection &c) {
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
  release_waiters(c);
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

}  // namespace wyd
