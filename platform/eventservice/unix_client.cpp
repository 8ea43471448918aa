// The daemon's client back-end (WYEVENT_SERVICE=unix:PATH). One connection
// per process carries every handle; a reader thread turns the daemon's frames
// into jobs for the dispatcher, so that no callback runs on the thread that
// reads the socket. Ids are this process's own, from 1: the daemon maps them,
// and after a reconnect they are declared and subscribed again unchanged.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <unordered_set>

#include "backend.h"
#include "core.h"
#include "dispatcher.h"
#include "wire.h"

namespace evs {
namespace {

namespace w = wire;

constexpr gint64 kRequestWait = G_USEC_PER_SEC;
constexpr gint64 kBackoffFirst = 10 * 1000;
constexpr gint64 kBackoffLast = G_USEC_PER_SEC;
constexpr int kStateAttempts = 16;  // readings of a state racing its producer's sends
// A daemon that hangs fails a call within these two: the connection, then
// its welcome.
constexpr gint64 kConnectWait = G_USEC_PER_SEC;
constexpr int kWelcomeWaitMs = 1000;
// The user the package runs the daemon as.
constexpr const gchar *kDaemonUser = "wyevent";
// After a reconnect, how long live producers have to replay their state: each
// reconnects within its longest backoff of the daemon's return, and is asked
// for its state at once.
constexpr gint64 kReplayWait = kBackoffLast + kRequestWait;

// A reply the caller waits for.
struct Pending {
  bool done = false;
  bool ok = false;
  std::string why;
  GVariant *body = nullptr;                           // owned
  std::vector<std::shared_ptr<ServiceEvent>> states;  // of a read
};

struct LocalWatch {
  guint serial = 0;
  bool filtered = false;
  std::vector<SubscribeExpression::Entry> entries;
  EventWatchDeclaredFunc declared;
  EventWatchEndedFunc ended;
  EventWatchEventFunc event;
  gpointer user_data;
};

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

namespace {

class UnixClient final : public Backend {
 public:
  explicit UnixClient(std::string path) : path_(std::move(path)) {
    instance() = this;
    dispatcher();
    pthread_atfork([] { instance()->mu_.lock(); }, [] { instance()->mu_.unlock(); },
                   [] { instance()->after_fork_in_child(); });
  }

  static UnixClient *&instance() {
    static UnixClient *i = nullptr;
    return i;
  }

  const gchar *name() const noexcept override { return "unix"; }
  const gchar *address() const noexcept override { return path_.c_str(); }

  EventProducer *open_producer(const gchar *name) override { return open<EventProducer>(name); }
  void close(EventProducer *p) override { close_handle(p); }
  EventConsumer *open_consumer(const gchar *name) override { return open<EventConsumer>(name); }
  void close(EventConsumer *c) override { close_handle(c); }

  guint declare(EventProducer *producer, const EventDeclaration &declaration,
                EventDeclarationCompleteFunc callback, gpointer user_data) override {
    std::shared_ptr<Declared> d = make_declared(declaration);
    d->owner = d->producer = producer->serial;
    d->set_origin(producer->name, static_cast<guint>(getpid()));
    {
      std::lock_guard lock(mu_);
      if (!live_.producers.contains(producer->serial)) return 0;
      if (fd_ < 0) return refuse_unreachable();
      d->id = next_id(next_declaration_);
      std::string frame = declare_frame(*d);
      if (frame.size() > w::kHeader + w::kMaxFrame) return 0;
      if (!write_awaited(w::kDeclare, d->id, frame)) return refuse_unreachable();
      declarations_.emplace(d->id, d);
    }
    if (!accepted(w::kDeclare, d->id)) return 0;
    // Complete once the daemon has it: an event any process sends after the
    // completion is matched, and a subscriber it tells gets the state.
    const guint serial = producer->serial, id = d->id;
    if (!callback) return id;
    std::lock_guard lock(mu_);
    if (declarations_.contains(id)) complete_when_declared({serial, id, callback, user_data});
    return id;
  }

  guint register_from_template(EventProducer *producer, const gchar *name,
                               EventDeclarationCompleteFunc callback, gpointer user_data,
                               GList *values) override {
    guint request;
    {
      std::lock_guard lock(mu_);
      if (!live_.producers.contains(producer->serial)) return 0;
      request = next_id(next_request_);
      pending_.emplace(request, Pending{});
      if (!write(w::frame(w::kGetTemplate, g_variant_new("(u@ay)", request, w::bytes(name))))) {
        pending_.erase(request);
        return 0;
      }
    }
    Pending reply = wait(request, kRequestWait);
    g_autoptr(GVariant) body = reply.body;
    if (!reply.done || !body) return 0;
    gboolean found;
    g_autoptr(GVariant) keys = nullptr, vals = nullptr;
    guint ignored;
    g_variant_get(body, "(ub@a(ayayuaay)@av)", &ignored, &found, &keys, &vals);
    std::string why;
    std::shared_ptr<Schema> schema = found ? w::schema_of(keys, &why) : nullptr;
    std::vector<Value> values_of_template;
    if (!schema || !w::values_of(vals, *schema, &values_of_template, &why)) return 0;
    EventDeclaration t;
    for (std::size_t i = 0; i < schema->keys.size(); ++i)
      t.add({schema->keys[i], values_of_template[i], std::nullopt});
    Core scratch(null_sink_);
    scratch.register_template("t", std::move(t));
    std::optional<EventDeclaration> declaration = scratch.from_template("t", values);
    return declaration ? declare(producer, *declaration, callback, user_data) : 0;
  }

  gboolean undeclare(EventProducer *producer, guint id, EventDoneFunc callback,
                     gpointer user_data) override {
    std::lock_guard lock(mu_);
    auto it = declarations_.find(id);
    if (it == declarations_.end() || it->second->owner != producer->serial) return FALSE;
    declarations_.erase(it);
    forget_sent(id);
    const guint serial = producer->serial;
    // Confirmed once the daemon answers, behind what it sent for the id.
    after_reply(w::kUndeclare, id, [this, serial, callback, user_data, id] {
      if (callback && live_.producers.contains(serial))
        dispatcher().push(Job(Owners{serial, 0}, Confirmation{callback, user_data, id}));
    });
    return TRUE;
  }

  ServiceEvent *prepare(EventProducer *producer, guint id) override {
    std::lock_guard lock(mu_);
    auto it = declarations_.find(id);
    if (it == declarations_.end() || it->second->owner != producer->serial) return nullptr;
    return it->second->prepare().release();
  }

  gboolean send(EventProducer *producer, const ServiceEvent &event, GError **error) override {
    if (event.producer != producer->serial) {
      set_error(error, EVENT_ERROR_WRONG_PRODUCER, "The event belongs to another producer");
      return FALSE;
    }
    {
      std::lock_guard lock(mu_);
      if (!declarations_.contains(event.declaration)) {
        set_error(error, EVENT_ERROR_NOT_DECLARED, "The event's declaration is no longer live");
        return FALSE;
      }
    }
    if (!all_set(event, error)) return FALSE;
    std::string frame = w::frame(
        w::kSend, g_variant_new("(uxx@av)", event.declaration, static_cast<gint64>(event.seconds),
                                static_cast<gint64>(event.microseconds), w::values(event.values)));
    if (frame.size() > w::kHeader + w::kMaxFrame) {
      set_error(error, EVENT_ERROR_FAILED, "The event is larger than the daemon takes (1 MiB)");
      return FALSE;
    }
    std::unique_lock lock(wmu_);
    if (const bool down = fd_ < 0; down || !write_all(fd_, frame)) {
      const int e = errno;
      lock.unlock();
      std::string why;
      if (down) {
        std::lock_guard state(mu_);
        why = reconnect_failure_.empty() ? "reconnecting" : reconnect_failure_;
      } else {
        why = e == EAGAIN ? "the daemon does not read (timed out)" : g_strerror(e);
      }
      g_propagate_error(error, unreachable(why));
      return FALSE;
    }
    ++written_;
    ++sent_[event.declaration];
    return TRUE;
  }

  guint subscribe(EventConsumer *consumer, const SubscribeExpression &expression, guint flags,
                  EventDeliveryFunc callback, gpointer user_data) override {
    std::shared_ptr<Subscription> s =
        new_subscription(*consumer, expression, flags, callback, user_data);
    {
      std::lock_guard lock(mu_);
      if (!live_.consumers.contains(consumer->serial)) return 0;
      if (fd_ < 0) return refuse_unreachable();
      s->id = next_id(next_subscription_);
      if (!write_awaited(w::kSubscribe, s->id, subscribe_frame(*s))) return refuse_unreachable();
      subscriptions_.emplace(s->id, s);
    }
    // In place once the daemon answers a ping sent behind it: an event any
    // process sends after the return is matched. Outside a callback that ping
    // also brings the daemon's verdict. Without an answer the subscription is
    // still made again at the reconnect.
    if (dispatcher().in_callback())
      ping(g_get_monotonic_time() + kRequestWait);
    else if (!accepted(w::kSubscribe, s->id))
      return 0;
    return s->id;
  }

  gboolean unsubscribe(EventConsumer *consumer, guint id, EventDoneFunc callback,
                       gpointer user_data) override {
    std::lock_guard lock(mu_);
    auto it = subscriptions_.find(id);
    if (it == subscriptions_.end() || it->second->owner != consumer->serial || ending_.contains(id))
      return FALSE;
    // What the daemon sent before it took the unsubscribe still arrives;
    // then the confirmation.
    ending_.insert(id);
    const guint serial = consumer->serial;
    after_reply(w::kUnsubscribe, id, [this, serial, callback, user_data, id] {
      subscriptions_.erase(id);
      ending_.erase(id);
      delivered_.erase(id);
      if (callback && live_.consumers.contains(serial))
        dispatcher().push(Job(Owners{0, serial}, Confirmation{callback, user_data, id}));
    });
    return TRUE;
  }

  // This process's declarations are read here, on the caller's thread; the
  // daemon asks the others' and forwards what they answer.
  gboolean read_state(EventConsumer *consumer, const SubscribeExpression &filter, gint64 timeout_us,
                      GPtrArray *events, GError **error) override {
    const gint64 deadline = g_get_monotonic_time() + timeout_us;
    std::vector<std::pair<std::shared_ptr<const Declared>, guint64>> own;
    guint request;
    {
      std::lock_guard lock(mu_);
      if (!live_.consumers.contains(consumer->serial) || fd_ < 0) {
        g_set_error(error, EVENT_ERROR, EVENT_ERROR_FAILED,
                    "The event service daemon at %s is not reachable; the state was not read",
                    path_.c_str());
        return FALSE;
      }
      request = next_id(next_request_);
      pending_.emplace(request, Pending{});
      if (!write(w::frame(w::kReadState,
                          g_variant_new("(u@a(aymaymay))", request, w::entries(filter.entries))))) {
        pending_.erase(request);
        g_set_error(error, EVENT_ERROR, EVENT_ERROR_FAILED,
                    "The event service daemon at %s is not reachable; the state was not read",
                    path_.c_str());
        return FALSE;
      }
      for (const auto &[id, d] : declarations_)
        if (d->stateful) own.emplace_back(d, sent_of(id));
    }
    for (const auto &[d, event] : read_answers(own, consumer->serial, deadline)) {
      std::unique_ptr<ServiceEvent> state = without_unset(*event);
      state->operation = EVENT_OPERATION_INITIALIZED;
      EventTexts texts(*state);
      if (matches(filter.entries, *state, texts)) g_ptr_array_add(events, state.release());
    }
    Pending reply = wait(request, deadline - g_get_monotonic_time());
    if (reply.body) g_variant_unref(reply.body);
    for (const auto &state : reply.states)
      g_ptr_array_add(events, state->delivered_copy(EVENT_OPERATION_INITIALIZED).release());
    if (!reply.done)
      g_debug("State read: the daemon at %s did not answer in time", path_.c_str());
    else if (!reply.why.empty())
      g_debug("State read: no answer from %s", reply.why.c_str());
    return TRUE;
  }

  gboolean register_template(const gchar *name, const EventDeclaration &declaration) override {
    Schema schema;
    std::vector<Value> values;
    for (const EventDeclaration::Key &k : declaration.keys) {
      schema.keys.push_back(k.shape);
      values.push_back(k.value);
    }
    std::lock_guard lock(mu_);
    if (!connect_locked()) return FALSE;
    gboolean ok = write(w::frame(w::kTemplate, g_variant_new("(@ay@a(ayayuaay)@av)", w::bytes(name),
                                                             w::keys(schema), w::values(values))));
    disconnect_if_unused();
    return ok;
  }

  void clear_templates() override {
    std::lock_guard lock(mu_);
    if (!connect_locked()) return;
    write(w::frame(w::kClearTemplates, g_variant_new_tuple(nullptr, 0)));
    disconnect_if_unused();
  }

  void counts(EventServiceCounts *c) override {
    // What the daemon has yet to send for calls made so far is counted too.
    ping(g_get_monotonic_time() + kRequestWait);
    {
      std::lock_guard lock(mu_);
      c->producers = static_cast<guint>(live_.producers.size());
      c->consumers = static_cast<guint>(live_.consumers.size());
      c->declarations = static_cast<guint>(declarations_.size());
      c->subscriptions = static_cast<guint>(subscriptions_.size() - ending_.size());
    }
    c->queued = dispatcher().queued();
    c->dispatcher_running = dispatcher().running();
  }

  // Idle means: the daemon has answered a ping sent after everything this
  // process sent, the callbacks that brought have run, and they sent nothing
  // more (a state answer, say).
  gboolean wait_idle(gint64 timeout_us) override {
    if (dispatcher().in_callback()) return FALSE;
    const gint64 deadline = g_get_monotonic_time() + std::max<gint64>(timeout_us, 0);
    for (;;) {
      guint64 before = written_;
      if (!ping(deadline)) return dispatcher().wait_idle(deadline - g_get_monotonic_time());
      if (!dispatcher().wait_idle(deadline - g_get_monotonic_time())) return FALSE;
      if (written_ == before) return TRUE;
    }
  }

  gboolean query_status(EventServiceStatus *status, GError **error) override {
    guint request;
    {
      std::lock_guard lock(mu_);
      if (!connect_locked()) {
        g_set_error(error, EVENT_ERROR, EVENT_ERROR_FAILED,
                    "The event service daemon at %s is not reachable: %s", path_.c_str(),
                    last_failure_.c_str());
        return FALSE;
      }
      request = next_id(next_request_);
      pending_.emplace(request, Pending{});
      write(w::frame(w::kStatus, g_variant_new("(u)", request)));
    }
    Pending reply = wait(request, kRequestWait);
    g_autoptr(GVariant) body = reply.body;
    {
      std::lock_guard lock(mu_);
      disconnect_if_unused();
    }
    if (!body) {
      g_set_error(error, EVENT_ERROR, EVENT_ERROR_FAILED,
                  "The event service daemon at %s did not answer within a second", path_.c_str());
      return FALSE;
    }
    guint ignored;
    g_variant_get(body, "(uuuuttt)", &ignored, &status->clients, &status->declarations,
                  &status->subscriptions, &status->events, &status->drops, &status->refusals);
    return TRUE;
  }

  EventWatch *watch_new(const SubscribeExpression *filter, EventWatchDeclaredFunc declared,
                        EventWatchEndedFunc ended, EventWatchEventFunc event, gpointer user_data,
                        GError **error) override {
    auto lw = std::make_shared<LocalWatch>();
    lw->filtered = filter != nullptr;
    if (filter) lw->entries = filter->entries;
    lw->declared = declared;
    lw->ended = ended;
    lw->event = event;
    lw->user_data = user_data;
    auto watch = std::make_unique<EventWatch>();
    guint request;
    {
      std::lock_guard lock(mu_);
      watch->serial = lw->serial = next_id(next_serial_);
      handles_.insert(watch->serial);
      dispatcher().open();
      if (!connect_locked()) {
        g_set_error(error, EVENT_ERROR, EVENT_ERROR_FAILED,
                    "The event service daemon at %s is not reachable: %s", path_.c_str(),
                    last_failure_.c_str());
        drop_handle(watch->serial);
        return nullptr;
      }
      watch->id = next_id(next_watch_);
      request = next_id(next_request_);
      pending_.emplace(request, Pending{});
      watches_.emplace(watch->id, lw);
      write(watch_frame(request, watch->id, *lw));
    }
    Pending reply = wait(request, kRequestWait);
    if (reply.body) g_variant_unref(reply.body);
    if (!reply.ok) {
      g_set_error(error, EVENT_ERROR, EVENT_ERROR_FAILED, "The event service daemon at %s %s",
                  path_.c_str(),
                  reply.done ? ("refused the watch: " + reply.why).c_str() : "did not answer");
      std::lock_guard lock(mu_);
      watches_.erase(watch->id);
      drop_handle(watch->serial);
      return nullptr;
    }
    return watch.release();
  }

  void watch_free(EventWatch *watch) override {
    std::unique_ptr<EventWatch> owned(watch);
    {
      std::lock_guard lock(mu_);
      if (!handles_.contains(watch->serial)) return;
      watches_.erase(watch->id);
      write(w::frame(w::kUnwatch, g_variant_new("(u)", watch->id)));
      dispatcher().drop(watch->serial);
    }
    dispatcher().release(watch->serial);
    std::lock_guard lock(mu_);
    drop_handle(watch->serial);
  }

 private:
  // Sink of a scratch core that only reads templates.
  class NullSink final : public Sink {
    void deliver(const Subscription &, const ServiceEvent &, guint) override {}
    void deliver_deleted(const Declared &, const std::vector<const Subscription *> &,
                         const ServiceEvent &) override {}
    void request_state(const std::shared_ptr<const Declared> &,
                       const std::shared_ptr<const Subscription> &) override {}
    void watch_declared(const Watch &, const Declared &) override {}
    void watch_ended(const Watch &, guint, EventWatchEndReason) override {}
    void watch_event(const Watch &, guint, const ServiceEvent &, guint) override {}
  };

  template <class Handle>
  Handle *open(const gchar *name) {
    std::unique_ptr<Handle> handle = new_handle<Handle>(name);
    std::lock_guard lock(mu_);
    if (!connect_locked()) {
      if (path_.empty()) {
        // A malformed WYEVENT_SERVICE, said once as it was read: no outage.
        set_call_error(
            g_error_new_literal(EVENT_ERROR, EVENT_ERROR_FAILED, "WYEVENT_SERVICE is malformed"));
        return nullptr;
      }
      g_warning("The event service daemon at %s is not reachable: %s", path_.c_str(),
                last_failure_.c_str());
      set_call_error(unreachable(last_failure_));
      return nullptr;
    }
    handle->serial = next_id(next_serial_);
    live_.of<Handle>().insert(handle->serial);
    handles_.insert(handle->serial);
    dispatcher().open();
    return handle.release();
  }

  template <class Handle>
  void close_handle(Handle *handle) {
    std::unique_ptr<Handle> owned(handle);
    const guint serial = handle->serial;
    {
      std::lock_guard lock(mu_);
      if (!live_.of<Handle>().erase(serial)) return;  // inherited through fork()
      if constexpr (std::is_same_v<Handle, EventProducer>) {
        std::erase_if(declarations_, [&](const auto &e) {
          if (e.second->owner != serial) return false;
          forget_sent(e.first);
          write(w::frame(w::kUndeclare, g_variant_new("(uu)", 0u, e.first)));
          return true;
        });
      } else {
        std::erase_if(subscriptions_, [&](const auto &e) {
          if (e.second->owner != serial) return false;
          ending_.erase(e.first);
          delivered_.erase(e.first);
          write(w::frame(w::kUnsubscribe, g_variant_new("(uu)", 0u, e.first)));
          return true;
        });
      }
      dispatcher().drop(serial);
    }
    dispatcher().release(serial);
    std::lock_guard lock(mu_);
    drop_handle(serial);
  }

  // Under mu_: the handle is gone; the last one takes the connection along.
  void drop_handle(guint serial) {
    handles_.erase(serial);
    disconnect_if_unused();
  }

  void disconnect_if_unused() {
    if (!handles_.empty() || !reader_.joinable()) return;
    stopped_ = generation_;
    {
      std::lock_guard wlock(wmu_);
      fd_ = -1;
    }
    if (reader_fd_ >= 0) ::shutdown(reader_fd_, SHUT_RDWR);
    reader_fd_ = -1;
    fail_pending();
    std::thread t = std::move(reader_);
    mu_.unlock();  // the reader may want mu_ on its way out
    t.join();
    mu_.lock();
  }

  // Under mu_: a connection with its reader, made now if there is none.
  bool connect_locked() {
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
    }
    reader_fd_ = fd;
    // The reader is handed its socket: by the time it runs, reader_fd_ may
    // already name a later connection's.
    reader_ = std::thread([this, gen = ++generation_, fd] { read_loop(gen, fd); });
    return true;
  }

  // Connects and says hello; the socket or -1 with why.
  int dial(std::string *why) {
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

  GError *unreachable(const std::string &why) const {
    return g_error_new(EVENT_ERROR, EVENT_ERROR_UNREACHABLE,
                       "The event service daemon at %s is not reachable: %s", path_.c_str(),
                       why.c_str());
  }

  // Under mu_: a declaration or subscription refused while the connection is
  // down, with the reason it went.
  guint refuse_unreachable() {
    set_call_error(
        unreachable(reconnect_failure_.empty() ? "the connection is lost" : reconnect_failure_));
    return 0;
  }

  // Under mu_; FALSE when the connection is down.
  bool write(const std::string &frame) {
    std::lock_guard wlock(wmu_);
    if (fd_ < 0 || !write_all(fd_, frame)) return false;
    ++written_;
    return true;
  }

  // Under mu_: writes a declaration or subscription whose refusal the caller
  // waits for (see accepted), unless it runs in a callback, where the
  // answer would wait behind it: a refusal is then a warning.
  bool write_awaited(guint32 kind, guint id, const std::string &frame) {
    const bool awaited = !dispatcher().in_callback();
    if (awaited) awaited_.emplace(std::pair{kind, id}, std::nullopt);
    if (write(frame)) return true;
    awaited_.erase({kind, id});
    return false;
  }

  // Whether the daemon took what write_awaited wrote: it answers a ping
  // sent after it, and a refusal comes before that answer.
  bool accepted(guint32 kind, guint id) {
    {
      std::lock_guard lock(mu_);
      if (!awaited_.contains({kind, id})) return true;
    }
    ping(g_get_monotonic_time() + kRequestWait);
    std::lock_guard lock(mu_);
    auto it = awaited_.find({kind, id});
    if (it == awaited_.end()) return true;
    std::optional<std::string> why = std::move(it->second);
    awaited_.erase(it);
    if (!why) return true;
    g_warning("The event service daemon at %s refused %s %u: %s", path_.c_str(),
              kind == w::kDeclare ? "declaration" : "subscription", id, why->c_str());
    return false;
  }

  std::string declare_frame(const Declared &d) {
    std::vector<guint32> instance(d.instance_keys.begin(), d.instance_keys.end());
    return w::frame(
        w::kDeclare,
        g_variant_new("(uu@ayb@a(ayayuaay)@av@au)", d.id, d.producer, w::bytes(d.producer_name),
                      d.stateful, w::keys(*d.schema), w::values(d.values),
                      g_variant_new_fixed_array(G_VARIANT_TYPE_UINT32, instance.data(),
                                                instance.size(), sizeof(guint32))));
  }
  // A subscription that asks for Deleted but declines initial states is
  // sent them all the same: they tell it which instances there are, to hear
  // of their end after a restart. They are not delivered.
  std::string subscribe_frame(const Subscription &s) {
    guint flags = s.flags;
    if (flags & EVENT_SUBSCRIBE_DELETED) flags &= ~guint(EVENT_SUBSCRIBE_NO_INITIAL_STATE);
    return w::frame(w::kSubscribe,
                    g_variant_new("(uu@a(aymaymay))", s.id, flags, w::entries(s.entries)));
  }
  std::string watch_frame(guint request, guint id, const LocalWatch &lw) {
    return w::frame(w::kWatch, g_variant_new("(uub@a(aymaymay))", request, id, lw.filtered,
                                             w::entries(lw.entries)));
  }

  // Under mu_: live and not being ended.
  bool live_subscription(guint id) const {
    return subscriptions_.contains(id) && !ending_.contains(id);
  }

  // Under mu_: sends an undeclare or unsubscribe of id; done runs, under mu_,
  // when the daemon has answered it, or at once when it cannot be asked.
  void after_reply(guint32 kind, guint id, std::function<void()> done) {
    const guint request = next_id(next_request_);
    on_answer(request, w::frame(kind, g_variant_new("(uu)", request, id)), std::move(done));
  }

  // Under mu_: done runs, as after_reply's, once the daemon has answered a
  // ping written now, so after every frame written before.
  void after_ping(std::function<void()> done) {
    const guint request = next_id(next_request_);
    on_answer(request, w::frame(w::kPing, g_variant_new("(u)", request)), std::move(done));
  }

  void on_answer(guint request, const std::string &frame, std::function<void()> done) {
    if (!write(frame)) {
      done();
      return;
    }
    on_reply_.emplace(request, std::move(done));
  }

  bool ping(gint64 deadline) {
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
    Pending reply = wait(request, deadline - g_get_monotonic_time());
    if (reply.body) g_variant_unref(reply.body);
    return reply.done;
  }

  Pending wait(guint request, gint64 timeout_us) {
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
  void fail_pending() {
    for (auto &[id, p] : pending_) p.done = true;
    replied_.notify_all();
    std::map<guint, std::function<void()>> waiting;
    waiting.swap(on_reply_);
    for (auto &[id, done] : waiting) done();
  }

  // The reader of connection generation gen; a later one may already run
  // when this one is told to stop.
  void read_loop(guint64 gen, int fd) {
    gint64 backoff = kBackoffFirst;
    for (;;) {
      std::string why;
      for (;;) {
        GVariant *raw = nullptr;
        sweep_when_due(fd);
        guint32 kind = read_frame(fd, &raw, &why);
        if (!kind) break;
        g_autoptr(GVariant) body = raw;
        if (kind == w::kBye) {
          why = "the daemon ended";
          break;
        }
        handle(kind, body);
      }
      std::unique_lock lock(mu_);
      {
        // Closed where no sender writes to it: its number could otherwise be
        // reused by the next connection while a send still has it.
        std::lock_guard wlock(wmu_);
        if (fd_ == fd) fd_ = -1;
        ::close(fd);
      }
      if (gen <= stopped_) return;
      reader_fd_ = -1;
      schemas_.clear();
      fail_pending();
      g_warning("Lost the event service daemon at %s (%s); reconnecting", path_.c_str(),
                why.c_str());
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
      g_message("Reconnected to the event service daemon at %s", path_.c_str());
    }
  }

  // Under mu_, before senders see the new connection: everything live again
  // under its ids.
  void replay(int fd) {
    for (const auto &[id, d] : declarations_) write_all(fd, declare_frame(*d));
    confirm_replayed(fd);
    for (const auto &[id, s] : subscriptions_) write_all(fd, subscribe_frame(*s));
    for (const auto &[id, lw] : watches_) write_all(fd, watch_frame(0, id, *lw));
    await_replayed_instances();
  }

  // A declaration's completion, owed once the daemon has the declaration.
  struct Completion {
    guint serial, id;
    EventDeclarationCompleteFunc callback;
    gpointer user_data;
  };

  // Under mu_: a ping behind the declaration; its answer completes it. A
  // connection lost first leaves it owed until the replay has it back.
  void complete_when_declared(Completion c) { after_ping(on_declared(c)); }

  std::function<void()> on_declared(Completion c) {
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
  void confirm_replayed(int fd) {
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

  // An instance delivered to a subscription that wants to hear of its end.
  struct Delivered {
    std::shared_ptr<Schema> schema;
    std::vector<Value> values;  // its instance keys only
    bool seen = true;           // since the last reconnect
  };

  // The origin a SCHEMA names; instance keys out of order or range are none.
  static std::shared_ptr<const Origin> origin_of(const Schema &schema, GVariant *name, guint pid,
                                                 guint declaration, GVariant *instance) {
    auto origin = std::make_shared<Origin>();
    origin->name = w::text_of(name);
    origin->pid = pid;
    origin->declaration = declaration;
    gsize n = 0;
    auto at =
        static_cast<const guint32 *>(g_variant_get_fixed_array(instance, &n, sizeof(guint32)));
    for (gsize i = 0; i < n; ++i) {
      if (at[i] >= schema.keys.size() || (i && at[i] <= at[i - 1])) {
        origin->declaration = 0;  // no instance can be named
        origin->instance_keys.clear();
        break;
      }
      origin->instance_keys.push_back(at[i]);
    }
    return origin;
  }

  // Who produced it, which of the producer's declarations, and which of
  // its instances: names an instance across a restart of the daemon.
  static std::string instance_name(guint pid, guint declaration,
                                   const std::vector<std::size_t> &instance_keys,
                                   const ServiceEvent &event, std::vector<Value> *values) {
    values->assign(event.values.size(), Value());
    for (std::size_t i : instance_keys) (*values)[i] = event.values[i];
    g_autoptr(GVariant) v = g_variant_ref_sink(w::values(*values));
    g_autofree gchar *text = g_variant_print(v, FALSE);
    return std::to_string(pid) + '/' + std::to_string(declaration) + '/' + text;
  }

  // Under mu_: records what a subscription that asked for Deleted is
  // handed; FALSE when the subscription does not want it delivered (an
  // initial state it declined, asked for to learn what is still there).
  bool note_delivered(const Subscription &s, const ServiceEvent &event) {
    const Origin *origin = event.schema ? event.schema->origin.get() : nullptr;
    if (!origin || !origin->declaration) return note_delivered(s, event, 0, 0, {});
    return note_delivered(s, event, origin->pid, origin->declaration, origin->instance_keys);
  }

  bool note_delivered(const Subscription &s, const ServiceEvent &event, guint pid,
                      guint declaration, const std::vector<std::size_t> &instance_keys) {
    const bool wanted = event.operation != EVENT_OPERATION_INITIALIZED ||
                        !(s.flags & EVENT_SUBSCRIBE_NO_INITIAL_STATE);
    if (!(s.flags & EVENT_SUBSCRIBE_DELETED) || !declaration ||
        event.operation == EVENT_OPERATION_NONE)
      return wanted;
    std::vector<Value> values;
    std::string name = instance_name(pid, declaration, instance_keys, event, &values);
    auto &of = delivered_[s.id];
    if (event.operation == EVENT_OPERATION_DELETED) {
      of.erase(name);
      return wanted;
    }
    auto [it, added] = of.try_emplace(std::move(name));
    it->second = Delivered{event.schema, std::move(values), true};
    // Bounded as the daemon's own record of instances: past it, some
    // instance's end after a restart goes unheard.
    if (added && of.size() > kDeliveredMax) of.erase(of.begin() == it ? std::next(it) : of.begin());
    return wanted;
  }

  // Under mu_, in the replay: every recorded instance must be seen again
  // within kReplayWait, or it ended while the daemon was away.
  void await_replayed_instances() {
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
  void sweep_when_due(int fd) {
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
      pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>((left + 999) / 1000)) != 0) return;
    }
  }

  // Under mu_.
  void deliver_unseen() {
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

  std::unique_ptr<ServiceEvent> event_of(guint schema_id, gint64 seconds, gint64 microseconds,
                                         GVariant *values) {
    auto it = schemas_.find(schema_id);
    if (it == schemas_.end()) return nullptr;
    auto event = std::make_unique<ServiceEvent>();
    event->schema = it->second;
    std::string why;
    if (!w::values_of(values, *event->schema, &event->values, &why)) return nullptr;
    event->seconds = static_cast<glong>(seconds);
    event->microseconds = static_cast<glong>(microseconds);
    return all_set(*event, nullptr) ? std::move(event) : without_unset(*event);
  }

  // On the reader: one frame from the daemon.
  void handle(guint32 kind, GVariant *body) {
    switch (kind) {
      case w::kSchema: {
        guint id, pid, declaration;
        g_autoptr(GVariant) keys = nullptr, name = nullptr, instance = nullptr;
        g_variant_get(body, "(u@a(ayayuaay)@ayuu@au)", &id, &keys, &name, &pid, &declaration,
                      &instance);
        std::string why;
        std::shared_ptr<Schema> schema = w::schema_of(keys, &why);
        if (schema) schema->origin = origin_of(*schema, name, pid, declaration, instance);
        std::lock_guard lock(mu_);
        if (schema) schemas_[id] = schema;
        return;
      }
      case w::kSchemaEnded: {
        // Its declaration ended: the cache keeps live declarations only.
        guint id;
        g_variant_get(body, "(u)", &id);
        std::lock_guard lock(mu_);
        schemas_.erase(id);
        return;
      }
      case w::kDeliver: {
        guint schema, operation;
        gint64 seconds, microseconds;
        g_autoptr(GVariant) subs = nullptr, values = nullptr;
        g_variant_get(body, "(u@auuxx@av)", &schema, &subs, &operation, &seconds, &microseconds,
                      &values);
        dispatcher().wait_for_room();
        std::lock_guard lock(mu_);
        std::unique_ptr<ServiceEvent> event = event_of(schema, seconds, microseconds, values);
        if (!event || operation > EVENT_OPERATION_DELETED) return;
        event->operation = operation;
        gsize n = 0;
        auto ids =
            static_cast<const guint32 *>(g_variant_get_fixed_array(subs, &n, sizeof(guint32)));
        std::vector<Job> jobs;
        for (gsize i = 0; i < n; ++i) {
          auto it = subscriptions_.find(ids[i]);
          if (it == subscriptions_.end()) continue;  // unsubscribed meanwhile
          const Subscription &s = *it->second;
          if (!note_delivered(s, *event)) continue;
          jobs.emplace_back(
              Owners{0, static_cast<guint>(s.owner)},
              Delivery{s.callback, s.user_data,
                       i + 1 == n ? std::move(event) : event->delivered_copy(event->operation)});
        }
        dispatcher().push(jobs);
        return;
      }
      case w::kStateRequest: {
        guint request, declaration, own;
        guint64 taken;
        g_variant_get(body, "(uuut)", &request, &declaration, &own, &taken);
        std::lock_guard lock(mu_);
        auto d = declarations_.find(declaration);
        if (d == declarations_.end()) return;
        std::shared_ptr<const Declared> decl = d->second;
        std::shared_ptr<const Subscription> sub;
        if (own) {
          auto s = subscriptions_.find(own);
          if (s == subscriptions_.end() || ending_.contains(own)) return;
          sub = s->second;
        }
        dispatcher().push(Job(Owners{decl->producer, sub ? static_cast<guint>(sub->owner) : 0},
                              Call{[this, decl, sub, request, taken] {
                                answer_state_request(*decl, sub.get(), request, taken);
                              }}));
        return;
      }
      case w::kStateIs: {
        guint request, schema;
        gint64 seconds, microseconds;
        g_autoptr(GVariant) values = nullptr;
        g_variant_get(body, "(uuxx@av)", &request, &schema, &seconds, &microseconds, &values);
        std::lock_guard lock(mu_);
        auto it = pending_.find(request);
        if (it == pending_.end() || it->second.done) return;
        std::unique_ptr<ServiceEvent> event = event_of(schema, seconds, microseconds, values);
        if (event) it->second.states.push_back(std::move(event));
        return;
      }
      case w::kRefused: {
        guint refused_kind, id;
        g_autoptr(GVariant) why = nullptr;
        g_variant_get(body, "(uu@ay)", &refused_kind, &id, &why);
        std::lock_guard lock(mu_);
        if (refused_kind == w::kDeclare && declarations_.erase(id)) forget_sent(id);
        if (refused_kind == w::kSubscribe && subscriptions_.erase(id)) ending_.erase(id);
        auto it = awaited_.find({refused_kind, id});
        if (it != awaited_.end())
          it->second = w::text_of(why);  // the caller says it
        else
          g_warning("The event service daemon at %s refused %s %u: %s", path_.c_str(),
                    refused_kind == w::kDeclare ? "declaration" : "subscription", id,
                    w::text_of(why).c_str());
        return;
      }
      case w::kReply:
      case w::kTemplateIs:
      case w::kStatusIs: {
        guint request = 0;
        gboolean ok = TRUE;
        g_autoptr(GVariant) why = nullptr;
        if (kind == w::kReply)
          g_variant_get(body, "(ub@ay)", &request, &ok, &why);
        else
          g_variant_get_child(body, 0, "u", &request);
        std::lock_guard lock(mu_);
        if (auto done = on_reply_.find(request); done != on_reply_.end()) {
          std::function<void()> f = std::move(done->second);
          on_reply_.erase(done);
          answered_ = true;
          f();
          answered_ = false;
          return;
        }
        auto it = pending_.find(request);
        if (it == pending_.end()) return;
        it->second.done = true;
        it->second.ok = ok;
        if (why) it->second.why = w::text_of(why);
        it->second.body = g_variant_ref(body);
        replied_.notify_all();
        return;
      }
      case w::kWatchDeclared: {
        guint watch, id, pid, schema;
        gboolean stateful;
        g_autoptr(GVariant) name = nullptr, values = nullptr;
        g_variant_get(body, "(uu@ayubu@av)", &watch, &id, &name, &pid, &stateful, &schema, &values);
        std::lock_guard lock(mu_);
        auto lw = watches_.find(watch);
        if (lw == watches_.end() || !lw->second->declared) return;
        auto it = schemas_.find(schema);
        if (it == schemas_.end()) return;
        auto keys = std::make_shared<ServiceEvent>();
        keys->schema = it->second;
        std::string why;
        if (!w::values_of(values, *keys->schema, &keys->values, &why)) return;
        dispatcher().push(Job(
            Owners{0, lw->second->serial},
            Call{[f = lw->second->declared, ud = lw->second->user_data, id,
                  producer = w::text_of(name), pid, stateful,
                  keys = std::shared_ptr<const ServiceEvent>(keys)] {
              EventWatchDeclaration declaration = {id, producer.c_str(), pid, stateful, keys.get()};
              f(&declaration, ud);
            }}));
        return;
      }
      case w::kWatchEnded: {
        guint watch, id, reason;
        g_variant_get(body, "(uuu)", &watch, &id, &reason);
        std::lock_guard lock(mu_);
        auto lw = watches_.find(watch);
        if (lw == watches_.end() || !lw->second->ended) return;
        dispatcher().push(Job(Owners{0, lw->second->serial},
                              Call{[f = lw->second->ended, ud = lw->second->user_data, id, reason] {
                                f(id, static_cast<EventWatchEndReason>(reason), ud);
                              }}));
        return;
      }
      case w::kWatchEvent: {
        guint watch, id;
        gint64 seconds, microseconds;
        g_autoptr(GVariant) values = nullptr;
        g_variant_get(body, "(uuxx@av)", &watch, &id, &seconds, &microseconds, &values);
        std::lock_guard lock(mu_);
        auto lw = watches_.find(watch);
        if (lw == watches_.end() || !lw->second->event) return;
        std::unique_ptr<ServiceEvent> event = event_of(id, seconds, microseconds, values);
        if (!event) return;
        dispatcher().push(
            Job(Owners{0, lw->second->serial},
                WatchDelivery{lw->second->event, lw->second->user_data, id, std::move(event)}));
        return;
      }
    }
  }

  // On the dispatcher: the producer's properties fill a prepared event. For a
  // subscription of this process the state goes to it here, if it still
  // matches; for another process's it goes back to the daemon.
  void answer_state_request(const Declared &d, const Subscription *s, guint request,
                            guint64 taken) {
    {
      std::lock_guard lock(mu_);
      if (!declarations_.contains(d.id) || (s && !live_subscription(s->id))) return;
    }
    if (!s) {
      // The answer must not reach the daemon behind an event sent after the
      // properties were read: it would take the subscriber back. A send of
      // the declaration in between means reading them again.
      for (int attempt = 0; attempt < kStateAttempts; ++attempt) {
        const guint64 before = sent_of(d.id);
        GVariantBuilder instances;
        g_variant_builder_init(&instances, G_VARIANT_TYPE("aav"));
        // Every send this process wrote before is in the answer: the
        // daemon may have delivered it already.
        for (const auto &event : d.answer(std::max(taken, before)))
          g_variant_builder_add_value(&instances, w::values(event->values));
        std::string frame = w::frame(
            w::kStateAnswer, g_variant_new("(u@aav)", request, g_variant_builder_end(&instances)));
        // Under wmu_ alone, as a send: a write the daemon holds back must not
        // keep the reader, which takes mu_, from reading meanwhile.
        std::lock_guard wlock(wmu_);
        if (sent_[d.id] != before) continue;
        if (fd_ >= 0 && write_all(fd_, frame)) ++written_;
        return;
      }
      return;  // the stream it kept racing brings the subscriber newer values
    }
    // What this process sent, all of which the daemon may have delivered.
    for (const auto &event : d.answer(std::max(taken, sent_of(d.id)))) {
      std::unique_ptr<ServiceEvent> state = without_unset(*event);
      state->operation = EVENT_OPERATION_INITIALIZED;
      EventTexts texts(*state);
      if (!matches(s->entries, *state, texts)) continue;
      {
        std::lock_guard lock(mu_);
        if (!declarations_.contains(d.id) || !live_subscription(s->id)) return;
        if (!note_delivered(*s, *state, getpid(), d.id, d.instance_keys)) continue;
      }
      s->callback(state.release(), s->user_data);
    }
  }

  guint64 sent_of(guint declaration) {
    std::lock_guard wlock(wmu_);
    auto it = sent_.find(declaration);
    return it == sent_.end() ? 0 : it->second;
  }

  void forget_sent(guint declaration) {
    std::lock_guard wlock(wmu_);
    sent_.erase(declaration);
  }

  // The child keeps nothing of the parent's connection: its handles refuse,
  // new ones connect afresh.
  void after_fork_in_child() {
    if (reader_fd_ >= 0) ::close(reader_fd_);
    reader_fd_ = fd_ = -1;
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
    new (&wmu_) std::mutex;
    mu_.unlock();
  }

  const std::string path_;
  std::mutex mu_;   // everything below but the socket's writing
  std::mutex wmu_;  // one frame written at a time; taken after mu_
  std::condition_variable replied_;
  int fd_ = -1;         // for writers: set once the connection is ready
  int reader_fd_ = -1;  // the reader's
  std::thread reader_;
  guint64 generation_ = 0;  // of the latest connection
  guint64 stopped_ = 0;     // connections up to this one are let go
  std::string last_failure_;
  std::string reconnect_failure_;
  std::atomic<guint64> written_{0};          // frames of work sent
  std::unordered_map<guint, guint64> sent_;  // under wmu_: events sent, by declaration

  LiveHandles live_;
  std::unordered_set<guint> handles_;  // producers, consumers and watches
  guint next_serial_ = 0;
  guint next_declaration_ = 0;
  guint next_subscription_ = 0;
  guint next_watch_ = 0;
  guint next_request_ = 0;
  std::map<guint, std::shared_ptr<Declared>> declarations_;
  std::map<guint, std::shared_ptr<Subscription>> subscriptions_;
  std::map<guint, std::shared_ptr<LocalWatch>> watches_;
  std::unordered_map<guint, std::shared_ptr<Schema>> schemas_;
  std::map<guint, Pending> pending_;
  std::map<guint, std::function<void()>> on_reply_;  // by request
  std::unordered_set<guint> ending_;                 // subscriptions being ended
  // Declarations and subscriptions whose callers wait to hear whether the
  // daemon took them: the reason, once refused.
  std::map<std::pair<guint32, guint>, std::optional<std::string>> awaited_;
  // By subscription, of those that asked for Deleted: the instances they have.
  static constexpr std::size_t kDeliveredMax = 16 * EVENT_MAX_INSTANCES;
  std::unordered_map<guint, std::map<std::string, Delivered>> delivered_;
  gint64 sweep_at_ = 0;                  // when to deliver the Deleted owed, 0 for none
  std::vector<Completion> unconfirmed_;  // completions the replay owes
  bool answered_ = false;                // in on_reply_: the daemon answered
  NullSink null_sink_;
};

}  // namespace

Backend &unix_backend(const gchar *path) {
  static NoDestructor<UnixClient> client(path ? path : "");
  return client.value;
}

}  // namespace evs
