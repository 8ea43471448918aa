// The daemon's client back-end: its connection. A connection is dialled and
// greeted on the first handle; a reader thread reads it and, when it is
// lost, reconnects with backoff and replays everything live.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "unix_client.h"

namespace evs {

namespace w = wire;

namespace {

// Reads exactly n bytes, or fails.
bool read_all(int fd, void *p, std::size_t n) {
  auto *at = static_cast<char *>(p);
  while (n) {
    ssize_t r = read(fd, at, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    at += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace

bool write_all(int fd, const std::string &data) {
  std::size_t at = 0;
  while (at < data.size()) {
    ssize_t r = send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      // Half a frame is on the wire: the stream is lost, the reader reconnects.
      if (at) ::shutdown(fd, SHUT_RDWR);
      return false;
    }
    at += static_cast<std::size_t>(r);
  }
  return true;
}

namespace {

// Reads one frame; 0 on a closed or broken connection or a bad frame.
guint32 read_frame(int fd, GVariant **body, std::string *why) {
  guint32 le;
  if (!read_all(fd, &le, sizeof le)) {
    *why = "the daemon closed the connection";
    return 0;
  }
  const std::size_t size = GUINT32_FROM_LE(le);
  if (size > w::kMaxFrame) {
    *why = "the daemon sent a frame larger than 1 MiB";
    return 0;
  }
  std::string data(size, '\0');
  if (!read_all(fd, data.data(), size)) {
    *why = "the daemon closed the connection";
    return 0;
  }
  return w::parse(reinterpret_cast<const guint8 *>(data.data()), size, body, why);
}

// Frames from the daemon, read 64 KiB at a time rather than two reads each.
class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd), buf_(kReadSize) {}

  // The next frame's body, valid until the next call; FALSE and *why when
  // the connection is closed or broken.
  bool next(std::string_view *body, std::string *why) {
    if (!fill(w::kHeader)) {
      *why = "the daemon closed the connection";
      return false;
    }
    guint32 le;
    std::memcpy(&le, buf_.data() + begin_, sizeof le);
    const std::size_t size = GUINT32_FROM_LE(le);
    if (size > w::kMaxFrame) {
      *why = "the daemon sent a frame larger than 1 MiB";
      return false;
    }
    if (!fill(w::kHeader + size)) {
      *why = "the daemon closed the connection";
      return false;
    }
    *body = std::string_view(buf_.data() + begin_ + w::kHeader, size);
    begin_ += w::kHeader + size;
    return true;
  }

  // Whether a whole frame is here already, with nothing to wait for.
  bool holds_frame() const noexcept {
    if (end_ - begin_ < w::kHeader) return false;
    guint32 le;
    std::memcpy(&le, buf_.data() + begin_, sizeof le);
    return end_ - begin_ - w::kHeader >= GUINT32_FROM_LE(le);
  }

 private:
  static constexpr std::size_t kReadSize = 65536;

  // Until need bytes are buffered.
  bool fill(std::size_t need) {
    if (begin_ == end_) begin_ = end_ = 0;
    while (end_ - begin_ < need) {
      if (buf_.size() - begin_ < need) {
        std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
        if (buf_.size() < need) buf_.resize(need);
      }
      ssize_t r = read(fd_, buf_.data() + end_, buf_.size() - end_);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      end_ += static_cast<std::size_t>(r);
    }
    return true;
  }

  int fd_;
  std::vector<char> buf_;
  std::size_t begin_ = 0;  // the next frame
  std::size_t end_ = 0;    // what was read
};

// Whoever listens sees every event and may feed any: only our own uid, root
// or the package's daemon user are trusted, whoever owns the directory.
bool trusted_listener(int fd, std::string *why) {
  ucred cred = {};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    *why = std::string("the listener's credentials cannot be read: ") + g_strerror(errno);
    return false;
  }
  if (cred.uid == getuid() || cred.uid == geteuid() || cred.uid == 0) return true;
  std::array<char, 4096> buffer;
  passwd entry, *found = nullptr;
  if (getpwnam_r(kDaemonUser, &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_uid == cred.uid)
    return true;
  *why = "refused: uid " + std::to_string(cred.uid) +
         " listens there, neither this process's uid, " + "root nor the user " + kDaemonUser;
  return false;
}

// A connect that gives up after kConnectWait: a full backlog (EAGAIN on a
// Unix socket) is tried again until then, and blocking calls are never made,
// so a signal's handler always gets its turn.
bool connect_within(int fd, const sockaddr_un &addr, std::string *why) {
  const gint64 deadline = g_get_monotonic_time() + kConnectWait;
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0) return true;
    const int e = errno;
    const gint64 left = deadline - g_get_monotonic_time();
    if (e == EINTR) continue;
    if (e == EAGAIN && left > 0) {
      g_usleep(static_cast<gulong>(std::min<gint64>(left, 10 * 1000)));
      continue;
    }
    if (e == EINPROGRESS && left > 0) {
      pollfd p = {fd, POLLOUT, 0};
      if (poll(&p, 1, static_cast<int>((left + 999) / 1000)) == 1) {
        int error = 0;
        socklen_t len = sizeof error;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
        if (!error) return true;
        *why = g_strerror(error);
        return false;
      }
    }
    *why = e == EAGAIN || e == EINPROGRESS ? "the daemon does not accept connections (timed out)"
                                           : g_strerror(e);
    return false;
  }
}

}  // namespace

int connect_listener(const std::string &path, std::string *why) {
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    *why = "not a usable socket path";
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *why = g_strerror(errno);
    return -1;
  }
  if (!connect_within(fd, addr, why) || !trusted_listener(fd, why)) {
    ::close(fd);
    return -1;
  }
  // From here reads and writes block, each within its own bound.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Under mu_: the handle is gone; the last one takes the connection along.
void UnixClient::drop_handle(guint serial) {
  handles_.erase(serial);
  disconnect_if_unused();
}

void UnixClient::disconnect_if_unused() {
  if (!handles_.empty() || !reader_.joinable()) return;
  stopped_ = generation_;
  {
    std::lock_guard wlock(wmu_);
    // What the last handle queued: nobody else is left to hold up.
    if (const std::string frames = take_outbox(); fd_ >= 0 && !frames.empty())
      write_all(fd_, frames);
    fd_ = -1;
  }
  if (reader_fd_ >= 0) ::shutdown(reader_fd_, SHUT_RDWR);
  reader_fd_ = -1;
  fail_pending();
  std::thread t = std::move(reader_);
  mu_.unlock();  // the reader may want mu_ on its way out
  if (t.get_id() == std::this_thread::get_id())
    t.detach();  // from a callback the reader runs: it ends once that returns
  else
    t.join();
  mu_.lock();
}

// Under mu_: a connection with its reader, made now if there is none.
bool UnixClient::connect_locked() {
  if (fd_ >= 0) return true;
  if (reader_.joinable()) {
    last_failure_ = reconnect_failure_.empty() ? "reconnecting" : reconnect_failure_;
    return false;  // the reader is reconnecting
  }
  int fd = dial(&last_failure_);
  if (fd < 0) return false;
  {
    std::lock_guard wlock(wmu_);
    fd_ = fd;
    ++connection_;
  }
  reader_fd_ = fd;
  // The reader is handed its socket: by the time it runs, reader_fd_ may
  // already name a later connection's.
  reader_ = std::thread([this, gen = ++generation_, fd] { read_loop(gen, fd); });
  return true;
}

// Connects and says hello; the socket or -1 with why.
int UnixClient::dial(std::string *why) {
  why->clear();
  int fd = connect_listener(path_, why);
  if (fd < 0) return -1;
  timeval tv = {1, 0};  // a daemon that stops reading fails writes after a second
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // and one that sends half a welcome fails the read after a second
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  g_autofree gchar *program = g_file_read_link("/proc/self/exe", nullptr);
  std::string hello =
      w::frame(w::kHello, g_variant_new("(uu@ay)", w::kVersion, static_cast<guint32>(getpid()),
                                        w::bytes(program ? program : "")));
  GVariant *raw = nullptr;
  pollfd p = {fd, POLLIN, 0};
  guint32 kind = 0;
  // A daemon that refuses this peer says why and closes without reading
  // the hello, which then fails to go: its answer is still there to read.
  const bool said_hello = write_all(fd, hello);
  if (poll(&p, 1, kWelcomeWaitMs) == 1) kind = read_frame(fd, &raw, why);
  if (!said_hello && kind != w::kWelcome) *why = "the daemon closed the connection";
  g_autoptr(GVariant) body = raw;
  if (kind != w::kWelcome) {
    if (why->empty()) *why = "no welcome from the daemon within a second";
    ::close(fd);
    return -1;
  }
  guint32 version;
  gboolean accepted;
  g_autoptr(GVariant) refusal = nullptr;
  g_variant_get(body, "(ub@ay)", &version, &accepted, &refusal);
  if (!accepted) {
    *why = "refused: " + w::text_of(refusal);
    ::close(fd);
    return -1;
  }
  tv = {0, 0};  // the reader waits for frames as long as they take
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Under mu_: frame goes, after those queued before it, once the caller has
// let mu_ go (flush); FALSE when the connection is down.
bool UnixClient::write(const std::string &frame) {
  if (fd_ < 0) return false;
  std::lock_guard olock(omu_);
  outbox_ += frame;
  ++written_;
  return true;
}

// After mu_ is let go: writes what write() queued, in order, holding wmu_
// alone. A daemon that holds this client's writes back (behind a slow
// consumer, say) then holds up the callers whose frames wait, never the
// reader, which takes mu_ for every frame it reads. Frames that cannot go
// within the socket's bound lose the connection: the daemon would miss
// them, and the reconnect makes everything live again.
void UnixClient::flush() {
  {
    std::lock_guard olock(omu_);
    // Empty: written, or taken by a flush that writes it holding wmu_,
    // before whatever this thread writes next.
    if (outbox_.empty()) return;
  }
  std::lock_guard wlock(wmu_);
  const std::string frames = take_outbox();
  if (frames.empty() || fd_ < 0) return;
  if (!write_all(fd_, frames)) {
    unwritten_ = connection_;  // before the reader sees the loss and wakes the waiters
    ::shutdown(fd_, SHUT_RDWR);
  }
}

std::string UnixClient::take_outbox() {
  std::lock_guard olock(omu_);
  return std::exchange(outbox_, {});
}

// Under mu_: sends an undeclare or unsubscribe of id; done runs, under mu_,
// when the daemon has answered it, or at once when it cannot be asked.
void UnixClient::after_reply(guint32 kind, guint id, std::function<void()> done) {
  const guint request = next_id(next_request_);
  on_answer(request, w::frame(kind, g_variant_new("(uu)", request, id)), std::move(done));
}

// Under mu_: done runs, as after_reply's, once the daemon has answered a
// ping written now, so after every frame written before.
void UnixClient::after_ping(std::function<void()> done) {
  const guint request = next_id(next_request_);
  on_answer(request, w::frame(w::kPing, g_variant_new("(u)", request)), std::move(done));
}

void UnixClient::on_answer(guint request, const std::string &frame, std::function<void()> done) {
  if (!write(frame)) {
    done();
    return;
  }
  on_reply_.emplace(request, std::move(done));
}

bool UnixClient::ping(gint64 deadline, bool *answered) {
  guint request;
  {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return false;
    request = next_id(next_request_);
    pending_.emplace(request, Pending{});
    if (!write(w::frame(w::kPing, g_variant_new("(u)", request)))) {
      pending_.erase(request);
      return false;
    }
    --written_;  // a ping is no work
  }
  flush();
  Pending reply = wait(request, deadline - g_get_monotonic_time());
  if (reply.body) g_variant_unref(reply.body);
  if (answered) *answered = reply.ok;  // a lost connection ends it unanswered
  return reply.done;
}

Pending UnixClient::wait(guint request, gint64 timeout_us) {
  std::unique_lock lock(mu_);
  replied_.wait_for(lock, std::chrono::microseconds(std::max<gint64>(timeout_us, 0)), [&] {
    auto it = pending_.find(request);
    return it == pending_.end() || it->second.done;
  });
  auto it = pending_.find(request);
  if (it == pending_.end()) return {};
  Pending p = it->second;
  pending_.erase(it);
  return p;
}

// Under mu_: every waiting request ends unanswered.
void UnixClient::fail_pending() {
  for (auto &[id, p] : pending_) p.done = true;
  replied_.notify_all();
  std::map<guint, std::function<void()>> waiting;
  waiting.swap(on_reply_);
  for (auto &[id, done] : waiting) done();
}

// The reader of connection generation gen; a later one may already run
// when this one is told to stop.
void UnixClient::read_loop(guint64 gen, int fd) {
  gint64 backoff = kBackoffFirst;
  for (;;) {
    std::string why;
    FrameReader frames(fd);
    // Every frame buffered, the first waited for; FALSE once the
    // connection is broken. What the frames queue wakes the callbacks once,
    // at the end (lead), before the next read that may wait.
    auto burst = [&](std::string *broken) {
      std::string_view body;
      sweep_when_due(frames.holds_frame() ? -1 : fd);
      if (!frames.next(&body, broken)) return false;
      dispatcher().hold_wakes();
      for (;;) {
        if (!handle(body, broken)) return false;
        if (!frames.holds_frame()) return true;
        sweep_when_due(-1);
        if (!frames.next(&body, broken)) return false;
      }
    };
    std::string away;
    const std::function<bool()> read_away = [&] { return burst(&away); };
    // The callbacks of a burst run here while the dispatcher thread reads,
    // when it has nothing else to do.
    for (;;) {
      if (!burst(&why)) break;
      if (!dispatcher().lead(read_away)) {
        why = away;
        break;
      }
    }
    dispatcher().wake();
    std::unique_lock lock(mu_);
    {
      // Closed where no sender writes to it: its number could otherwise be
      // reused by the next connection while a send still has it.
      std::lock_guard wlock(wmu_);
      if (fd_ == fd) {
        fd_ = -1;
        // The replay makes their work live again.
        if (!take_outbox().empty()) unwritten_ = connection_;
      }
      ::close(fd);
    }
    if (gen <= stopped_) return;
    reader_fd_ = -1;
    schemas_.clear();
    fail_pending();
    g_warning("Lost the event service daemon at %s (%s); reconnecting", path_.c_str(), why.c_str());
    reconnect_failure_ = why;
    // Reconnect with backoff while anything is open; sends fail meanwhile.
    for (;;) {
      lock.unlock();
      g_usleep(static_cast<gulong>(backoff));
      backoff = std::min(backoff * 2, kBackoffLast);
      lock.lock();
      if (gen <= stopped_) return;  // joined by disconnect_if_unused; reader_ is not this one
      if (handles_.empty()) {
        // Nobody left to serve: the next handle connects afresh.
        stopped_ = gen;
        reader_.detach();
        return;
      }
      fd = dial(&reconnect_failure_);
      if (fd >= 0) break;
    }
    backoff = kBackoffFirst;
    reader_fd_ = fd;
    replay(fd);
    std::lock_guard wlock(wmu_);
    fd_ = fd;
    ++connection_;
    g_message("Reconnected to the event service daemon at %s", path_.c_str());
  }
}

// Under mu_, before senders see the new connection: everything live again
// under its ids.
void UnixClient::replay(int fd) {
  for (const auto &[id, d] : declarations_) write_all(fd, declare_frame(*d));
  confirm_replayed(fd);
  for (const auto &[id, s] : subscriptions_) write_all(fd, subscribe_frame(*s));
  for (const auto &[id, lw] : watches_) {
    begin_replay(*lw);
    write_all(fd, watch_frame(0, id, *lw));
  }
  await_replayed_instances();
}

std::function<void()> UnixClient::on_declared(Completion c) {
  return [this, c] {
    if (!answered_) {
      unconfirmed_.push_back(c);
      return;
    }
    if (live_.producers.contains(c.serial))
      dispatcher().push(
          Job(Owners{c.serial, 0}, DeclarationComplete{c.callback, c.user_data, c.id}));
  };
}

// Under mu_, in the replay: the owed completions follow the declarations
// written again on fd.
void UnixClient::confirm_replayed(int fd) {
  std::vector<Completion> owed;
  owed.swap(unconfirmed_);
  for (const Completion &c : owed) {
    if (!declarations_.contains(c.id)) continue;  // undeclared meanwhile: nothing to complete
    const guint request = next_id(next_request_);
    if (!write_all(fd, w::frame(w::kPing, g_variant_new("(u)", request)))) {
      unconfirmed_.push_back(c);
      continue;
    }
    on_reply_.emplace(request, on_declared(c));
  }
}

// Under mu_, in the replay: every recorded instance must be seen again
// within kReplayWait, or it ended while the daemon was away.
void UnixClient::await_replayed_instances() {
  bool any = false;
  for (auto &[id, of] : delivered_)
    for (auto &[name, d] : of) {
      d.seen = false;
      any = true;
    }
  if (any) sweep_at_ = g_get_monotonic_time() + kReplayWait;
}

// On the reader, before each frame: once the wait is over, a Deleted for
// each instance not seen again.
void UnixClient::sweep_when_due(int fd) {
  for (;;) {
    std::unique_lock lock(mu_);
    if (!sweep_at_) return;
    const gint64 left = sweep_at_ - g_get_monotonic_time();
    if (left <= 0) {
      sweep_at_ = 0;
      deliver_unseen();
      return;
    }
    lock.unlock();
    if (fd < 0) return;  // a frame is read already
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>((left + 999) / 1000)) != 0) return;
  }
}

// Under mu_.
void UnixClient::deliver_unseen() {
  std::vector<Job> jobs;
  for (auto &[id, of] : delivered_) {
    auto s = subscriptions_.find(id);
    const bool live = s != subscriptions_.end() && !ending_.contains(id);
    for (auto it = of.begin(); it != of.end();) {
      if (it->second.seen) {
        ++it;
        continue;
      }
      if (live) {
        auto event = std::make_unique<ServiceEvent>();
        event->schema = it->second.schema;
        event->values = std::move(it->second.values);
        event->operation = EVENT_OPERATION_DELETED;
        gint64 t = g_get_real_time();
        event->seconds = static_cast<glong>(t / G_USEC_PER_SEC);
        event->microseconds = static_cast<glong>(t % G_USEC_PER_SEC);
        jobs.emplace_back(Owners{0, static_cast<guint>(s->second->owner)},
                          Delivery{s->second->callback, s->second->user_data, std::move(event)});
      }
      it = of.erase(it);
    }
  }
  if (!jobs.empty()) dispatcher().push(jobs);
}

guint64 UnixClient::sent_of(guint declaration) {
  std::lock_guard olock(omu_);
  auto it = sent_.find(declaration);
  return it == sent_.end() ? 0 : it->second;
}

void UnixClient::forget_sent(guint declaration) {
  std::lock_guard olock(omu_);
  sent_.erase(declaration);
}

// The child keeps nothing of the parent's connection: its handles refuse,
// new ones connect afresh.
void UnixClient::after_fork_in_child() {
  if (reader_fd_ >= 0) ::close(reader_fd_);
  reader_fd_ = fd_ = -1;
  // The parent's reader does not run here, and a joinable std::thread may
  // be neither joined nor destroyed: it is let go.
  (void)std::make_unique<std::thread>(std::move(reader_)).release();
  live_.producers.clear();
  live_.consumers.clear();
  handles_.clear();
  declarations_.clear();
  subscriptions_.clear();
  watches_.clear();
  schemas_.clear();
  pending_.clear();
  on_reply_.clear();
  ending_.clear();
  awaited_.clear();
  sent_.clear();
  delivered_.clear();
  unconfirmed_.clear();
  sweep_at_ = 0;
  new (&replied_) std::condition_variable;
  outbox_.clear();
  new (&wmu_) std::mutex;
  new (&omu_) std::mutex;
  mu_.unlock();
}
}  // namespace evs
