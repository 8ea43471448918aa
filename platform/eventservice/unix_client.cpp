// The daemon's client back-end (WYEVENT_SERVICE=unix:PATH). One connection
// per process carries every handle; a reader thread turns the daemon's frames
// into jobs for the dispatcher (see unix_client.h). Ids are this process's
// own, from 1: the daemon maps them, and after a reconnect they are declared
// and subscribed again unchanged.
#include "unix_client.h"

#include <unistd.h>

#include <algorithm>

#include "frame_codec.h"

namespace evs {

namespace w = wire;

guint UnixClient::declare(EventProducer *producer, const EventDeclaration &declaration,
                          EventDeclarationCompleteFunc callback, gpointer user_data) {
  const Flushed flushed{*this};
  std::shared_ptr<Declared> d = make_declared(declaration);
  d->owner = d->producer = producer->serial;
  d->set_origin(producer->name, static_cast<guint>(getpid()));
  guint64 on;
  {
    std::lock_guard lock(mu_);
    if (!live_.producers.contains(producer->serial)) return 0;
    if (fd_ < 0) return refuse_unreachable();
    d->id = next_id(next_declaration_);
    std::string frame = declare_frame(*d);
    if (frame.size() > w::kHeader + w::kMaxFrame) return 0;
    if (!write_awaited(w::kDeclare, d->id, frame)) return refuse_unreachable();
    declarations_.emplace(d->id, d);
    on = connection_;
  }
  bool answered = false;
  if (!accepted(w::kDeclare, d->id, on, &answered)) return 0;
  // Complete once the daemon has it: an event any process sends after the
  // completion is matched, and a subscriber it tells gets the state. The
  // answer that brought the verdict says so already; without one (inside a
  // callback, or cut off) a ping of its own does.
  const guint serial = producer->serial, id = d->id;
  if (!callback) return id;
  std::lock_guard lock(mu_);
  if (!declarations_.contains(id)) return id;
  if (!answered)
    complete_when_declared({serial, id, callback, user_data});
  else if (live_.producers.contains(serial))
    dispatcher().push(Job(Owners{serial, 0}, DeclarationComplete{callback, user_data, id}));
  return id;
}

guint UnixClient::register_from_template(EventProducer *producer, const gchar *name,
                                         EventDeclarationCompleteFunc callback, gpointer user_data,
                                         GList *values) {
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
  flush();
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

gboolean UnixClient::undeclare(EventProducer *producer, guint id, EventDoneFunc callback,
                               gpointer user_data) {
  const Flushed flushed{*this};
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

ServiceEvent *UnixClient::prepare(EventProducer *producer, guint id) {
  std::lock_guard lock(mu_);
  auto it = declarations_.find(id);
  if (it == declarations_.end() || it->second->owner != producer->serial) return nullptr;
  return it->second->prepare().release();
}

gboolean UnixClient::send(EventProducer *producer, const ServiceEvent &event, GError **error) {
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
  std::string frame =
      w::send_frame(event.declaration, event.seconds, event.microseconds, event.values);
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
  std::lock_guard olock(omu_);
  ++sent_[event.declaration];
  return TRUE;
}

guint UnixClient::subscribe(EventConsumer *consumer, const SubscribeExpression &expression,
                            guint flags, EventDeliveryFunc callback, gpointer user_data) {
  const Flushed flushed{*this};
  std::shared_ptr<Subscription> s =
      new_subscription(*consumer, expression, flags, callback, user_data);
  guint64 on;
  {
    std::lock_guard lock(mu_);
    if (!live_.consumers.contains(consumer->serial)) return 0;
    if (fd_ < 0) return refuse_unreachable();
    s->id = next_id(next_subscription_);
    if (!write_awaited(w::kSubscribe, s->id, subscribe_frame(*s))) return refuse_unreachable();
    subscriptions_.emplace(s->id, s);
    on = connection_;
  }
  // In place once the daemon answers a ping sent behind it: an event any
  // process sends after the return is matched. Outside a callback that ping
  // also brings the daemon's verdict. Without an answer the subscription is
  // still made again at the reconnect.
  if (dispatcher().in_callback())
    ping(g_get_monotonic_time() + kRequestWait);
  else if (!accepted(w::kSubscribe, s->id, on))
    return 0;
  return s->id;
}

gboolean UnixClient::unsubscribe(EventConsumer *consumer, guint id, EventDoneFunc callback,
                                 gpointer user_data) {
  const Flushed flushed{*this};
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
gboolean UnixClient::read_state(EventConsumer *consumer, const SubscribeExpression &filter,
                                gint64 timeout_us, GPtrArray *events, GError **error) {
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
  flush();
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

gboolean UnixClient::register_template(const gchar *name, const EventDeclaration &declaration) {
  const Flushed flushed{*this};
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

void UnixClient::clear_templates() {
  const Flushed flushed{*this};
  std::lock_guard lock(mu_);
  if (!connect_locked()) return;
  write(w::frame(w::kClearTemplates, g_variant_new_tuple(nullptr, 0)));
  disconnect_if_unused();
}

void UnixClient::counts(EventServiceCounts *c) {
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
gboolean UnixClient::wait_idle(gint64 timeout_us) {
  if (dispatcher().in_callback()) return FALSE;
  const gint64 deadline = g_get_monotonic_time() + std::max<gint64>(timeout_us, 0);
  for (;;) {
    guint64 before = written_;
    if (!ping(deadline)) return dispatcher().wait_idle(deadline - g_get_monotonic_time());
    if (!dispatcher().wait_idle(deadline - g_get_monotonic_time())) return FALSE;
    if (written_ == before) return TRUE;
  }
}

gboolean UnixClient::query_status(EventServiceStatus *status, GError **error) {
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
  flush();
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

EventWatch *UnixClient::watch_new(const SubscribeExpression *filter,
                                  EventWatchDeclaredFunc declared, EventWatchEndedFunc ended,
                                  EventWatchEventFunc event, bool with_state,
                                  EventWatchReplayFunc replay, gpointer user_data, GError **error) {
  auto lw = std::make_shared<LocalWatch>();
  lw->filtered = filter != nullptr;
  lw->with_state = with_state;
  lw->replay = replay;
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
    begin_replay(*lw);
    write(watch_frame(request, watch->id, *lw));
  }
  flush();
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

void UnixClient::watch_free(EventWatch *watch) {
  std::unique_ptr<EventWatch> owned(watch);
  {
    std::lock_guard lock(mu_);
    if (!handles_.contains(watch->serial)) return;
    watches_.erase(watch->id);
    write(w::frame(w::kUnwatch, g_variant_new("(u)", watch->id)));
    dispatcher().drop(watch->serial);
  }
  flush();
  dispatcher().release(watch->serial);
  std::lock_guard lock(mu_);
  drop_handle(watch->serial);
}

template <class Handle>
Handle *UnixClient::open(const gchar *name) {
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
void UnixClient::close_handle(Handle *handle) {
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
  flush();
  dispatcher().release(serial);
  std::lock_guard lock(mu_);
  drop_handle(serial);
}

GError *UnixClient::unreachable(const std::string &why) const {
  return g_error_new(EVENT_ERROR, EVENT_ERROR_UNREACHABLE,
                     "The event service daemon at %s is not reachable: %s", path_.c_str(),
                     why.c_str());
}

// Under mu_: a declaration or subscription refused while the connection is
// down, with the reason it went.
guint UnixClient::refuse_unreachable() {
  set_call_error(
      unreachable(reconnect_failure_.empty() ? "the connection is lost" : reconnect_failure_));
  return 0;
}

// Under mu_: writes a declaration or subscription whose refusal the caller
// waits for (see accepted), unless it runs in a callback, where the
// answer would wait behind it: a refusal is then a warning.
bool UnixClient::write_awaited(guint32 kind, guint id, const std::string &frame) {
  const bool awaited = !dispatcher().in_callback();
  if (awaited) awaited_.emplace(std::pair{kind, id}, std::nullopt);
  if (write(frame)) return true;
  awaited_.erase({kind, id});
  return false;
}

// Whether the daemon took what write_awaited queued on connection: it
// answers a ping sent after it, and a refusal comes before that answer.
// answered: the daemon did answer, and took it. Unanswered, it stays to be
// made again at the reconnect, unless its frame may never have gone (the
// daemon was gone already): that is refused as unreachable, as a call
// made a moment later would be.
bool UnixClient::accepted(guint32 kind, guint id, guint64 connection, bool *answered) {
  {
    std::lock_guard lock(mu_);
    if (!awaited_.contains({kind, id})) return true;
  }
  bool pinged = false;
  ping(g_get_monotonic_time() + kRequestWait, &pinged);
  std::lock_guard lock(mu_);
  auto it = awaited_.find({kind, id});
  if (it == awaited_.end()) return true;
  std::optional<std::string> why = std::move(it->second);
  awaited_.erase(it);
  if (answered) *answered = pinged && !why;
  // Once a later connection is up its replay has it: it stands.
  if (!pinged && !why && unwritten_ == connection && connection_ == connection) {
    if (kind == w::kDeclare && declarations_.erase(id)) forget_sent(id);
    if (kind == w::kSubscribe && subscriptions_.erase(id)) ending_.erase(id);
    refuse_unreachable();
    return false;
  }
  if (!why) return true;
  g_warning("The event service daemon at %s refused %s %u: %s", path_.c_str(),
            kind == w::kDeclare ? "declaration" : "subscription", id, why->c_str());
  return false;
}

Backend &unix_backend(const gchar *path) {
  static NoDestructor<UnixClient> client(path ? path : "");
  return client.value;
}
}  // namespace evs
