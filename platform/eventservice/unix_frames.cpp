// The daemon's client back-end: the frames it writes for declarations,
// subscriptions and watches, and what each frame the daemon sends does, on
// the reader thread.
#include <unistd.h>

#include <algorithm>

#include "unix_client.h"

namespace evs {

namespace w = wire;

std::string UnixClient::declare_frame(const Declared &d) {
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
std::string UnixClient::subscribe_frame(const Subscription &s) {
  guint flags = s.flags;
  if (flags & EVENT_SUBSCRIBE_DELETED) flags &= ~guint(EVENT_SUBSCRIBE_NO_INITIAL_STATE);
  return w::frame(w::kSubscribe,
                  g_variant_new("(uu@a(aymaymay))", s.id, flags, w::entries(s.entries)));
}

std::string UnixClient::watch_frame(guint request, guint id, const LocalWatch &lw) {
  return w::frame(w::kWatch, g_variant_new("(uub@a(aymaymay))", request, id, lw.filtered,
                                           w::entries(lw.entries)));
}

// Under mu_: live and not being ended.
bool UnixClient::live_subscription(guint id) const {
  return subscriptions_.contains(id) && !ending_.contains(id);
}

// The origin a SCHEMA names; instance keys out of order or range are none.
std::shared_ptr<const Origin> UnixClient::origin_of(const Schema &schema, GVariant *name, guint pid,
                                                    guint declaration, GVariant *instance) {
  auto origin = std::make_shared<Origin>();
  origin->name = w::text_of(name);
  origin->pid = pid;
  origin->declaration = declaration;
  gsize n = 0;
  auto at = static_cast<const guint32 *>(g_variant_get_fixed_array(instance, &n, sizeof(guint32)));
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
std::string UnixClient::instance_name(guint pid, guint declaration,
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
bool UnixClient::note_delivered(const Subscription &s, const ServiceEvent &event) {
  const Origin *origin = event.schema ? event.schema->origin.get() : nullptr;
  if (!origin || !origin->declaration) return note_delivered(s, event, 0, 0, {});
  return note_delivered(s, event, origin->pid, origin->declaration, origin->instance_keys);
}

bool UnixClient::note_delivered(const Subscription &s, const ServiceEvent &event, guint pid,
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

// Under mu_: the event a frame's values make with the schema of that id;
// none for a schema this client was not sent, or values that do not fit it.
std::unique_ptr<ServiceEvent> UnixClient::event_of(guint schema_id, gint64 seconds,
                                                   gint64 microseconds, GVariant *values) {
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
void UnixClient::handle(guint32 kind, GVariant *body) {
  switch (kind) {
    case w::kSchema: return handle_schema(body);
    case w::kSchemaEnded: return handle_schema_ended(body);
    case w::kDeliver: return handle_deliver(body);
    case w::kStateRequest: return handle_state_request(body);
    case w::kStateIs: return handle_state_is(body);
    case w::kRefused: return handle_refused(body);
    case w::kReply:
    case w::kTemplateIs:
    case w::kStatusIs: return handle_reply(kind, body);
    case w::kWatchDeclared: return handle_watch_declared(body);
    case w::kWatchEnded: return handle_watch_ended(body);
    case w::kWatchEvent: return handle_watch_event(body);
  }
}

void UnixClient::handle_schema(GVariant *body) {
  guint id, pid, declaration;
  g_autoptr(GVariant) keys = nullptr, name = nullptr, instance = nullptr;
  g_variant_get(body, "(u@a(ayayuaay)@ayuu@au)", &id, &keys, &name, &pid, &declaration, &instance);
  std::string why;
  std::shared_ptr<Schema> schema = w::schema_of(keys, &why);
  if (schema) schema->origin = origin_of(*schema, name, pid, declaration, instance);
  std::lock_guard lock(mu_);
  if (schema) schemas_[id] = schema;
}

void UnixClient::handle_schema_ended(GVariant *body) {
  // Its declaration ended: the cache keeps live declarations only.
  guint id;
  g_variant_get(body, "(u)", &id);
  std::lock_guard lock(mu_);
  schemas_.erase(id);
}

void UnixClient::handle_deliver(GVariant *body) {
  guint schema, operation;
  gint64 seconds, microseconds;
  g_autoptr(GVariant) subs = nullptr, values = nullptr;
  g_variant_get(body, "(u@auuxx@av)", &schema, &subs, &operation, &seconds, &microseconds, &values);
  dispatcher().wait_for_room();
  std::lock_guard lock(mu_);
  std::unique_ptr<ServiceEvent> event = event_of(schema, seconds, microseconds, values);
  if (!event || operation > EVENT_OPERATION_DELETED) return;
  event->operation = operation;
  gsize n = 0;
  auto ids = static_cast<const guint32 *>(g_variant_get_fixed_array(subs, &n, sizeof(guint32)));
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
}

void UnixClient::handle_state_request(GVariant *body) {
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
}

void UnixClient::handle_state_is(GVariant *body) {
  guint request, schema;
  gint64 seconds, microseconds;
  g_autoptr(GVariant) values = nullptr;
  g_variant_get(body, "(uuxx@av)", &request, &schema, &seconds, &microseconds, &values);
  std::lock_guard lock(mu_);
  auto it = pending_.find(request);
  if (it == pending_.end() || it->second.done) return;
  std::unique_ptr<ServiceEvent> event = event_of(schema, seconds, microseconds, values);
  if (event) it->second.states.push_back(std::move(event));
}

void UnixClient::handle_refused(GVariant *body) {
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
}

// REPLY, and TEMPLATE_IS and STATUS_IS, which answer a request as it does.
void UnixClient::handle_reply(guint32 kind, GVariant *body) {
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
}

void UnixClient::handle_watch_declared(GVariant *body) {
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
      Call{[f = lw->second->declared, ud = lw->second->user_data, id, producer = w::text_of(name),
            pid, stateful, keys = std::shared_ptr<const ServiceEvent>(keys)] {
        EventWatchDeclaration declaration = {id, producer.c_str(), pid, stateful, keys.get()};
        f(&declaration, ud);
      }}));
}

void UnixClient::handle_watch_ended(GVariant *body) {
  guint watch, id, reason;
  g_variant_get(body, "(uuu)", &watch, &id, &reason);
  std::lock_guard lock(mu_);
  auto lw = watches_.find(watch);
  if (lw == watches_.end() || !lw->second->ended) return;
  dispatcher().push(Job(Owners{0, lw->second->serial},
                        Call{[f = lw->second->ended, ud = lw->second->user_data, id, reason] {
                          f(id, static_cast<EventWatchEndReason>(reason), ud);
                        }}));
}

void UnixClient::handle_watch_event(GVariant *body) {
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
}

// On the dispatcher: the producer's properties fill a prepared event. For a
// subscription of this process the state goes to it here, if it still
// matches; for another process's it goes back to the daemon.
void UnixClient::answer_state_request(const Declared &d, const Subscription *s, guint request,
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
      if (sent_of(d.id) != before) continue;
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
}  // namespace evs
