// Held off: quotas, deadlines, the policy, descriptors, and what a closed
// client leaves behind (the limits in quotas.h, the policy in policy.h).
#include <errno.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "daemon_private.h"

namespace wyd {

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

void Daemon::refund(Connection &c, std::size_t bytes) {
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

// What much freed gives back to the system: tables shrink, the allocator's
// free pages go, a while after the last close, not on every one of a crowd
// leaving (the slices of a large one give back as they go).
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

}  // namespace wyd
