// The daemon's client back-end: the frames it writes for declarations,
// subscriptions and watches, and what each frame the daemon sends does, on
// the reader thread.
#include <unistd.h>

#include <algorithm>

#include "frame_codec.h"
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
  return w::frame(w::kWatch, g_variant_new("(uub@a(aymaymay)b)", request, id, lw.filtered,
                                           w::entries(lw.entries), lw.with_state));
}

void UnixClient::begin_replay(LocalWatch &lw) {
  lw.replaying = lw.with_state;
  if (!lw.replay) return;
  dispatcher().push(Job(Owners{0, lw.serial}, Call{[f = lw.replay, ud = lw.user_data] {
                          f(EVENT_WATCH_REPLAY_BEGIN, ud);
                        }}));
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
                                                   gint64 microseconds, std::string_view values) {
  auto it = schemas_.find(schema_id);
  if (it == schemas_.end()) return nullptr;
  auto event = std::make_unique<ServiceEvent>();
  event->schema = it->second;
  // The daemon checked them; only what reading needs is checked again.
  if (!w::read_values(values, *event->schema, w::Check::kBounds, &event->values)) return nullptr;
  event->seconds = static_cast<glong>(seconds);
  event->microseconds = static_cast<glong>(microseconds);
  return all_set(*event, nullptr) ? std::move(event) : without_unset(*event);
}

// On the reader: one frame from the daemon, whose listener was checked when
// it connected. Events are read in place, for bounds and lengths; the rest
// through GVariant.
bool UnixClient::handle(std::string_view body, std::string *why) {
  bool read = true;
  switch (w::kind_of(body)) {
    case w::kDeliver: read = handle_deliver(body); break;
    case w::kStateIs: read = handle_state_is(body); break;
    case w::kWatchEvent: read = handle_watch_event(body); break;
    default: {
      GVariant *raw = nullptr;
      const guint32 kind =
          w::parse(reinterpret_cast<const guint8 *>(body.data()), body.size(), &raw, why);
      if (!kind) return false;
      g_autoptr(GVariant) parsed = raw;
      if (kind == w::kBye) {
        *why = "the daemon ended";
        return false;
      }
      handle(kind, parsed);
      return true;
    }
  }
  if (!read) *why = "a frame of kind " + std::to_string(w::kind_of(body)) + " out of its bounds";
  return read;
}

void UnixClient::handle(guint32 kind, GVariant *body) {
  switch (kind) {
    case w::kSchema: return handle_schema(body);
    case w::kSchemaEnded: return handle_schema_ended(body);
    case w::kStateRequest: return handle_state_request(body);
    case w::kRefused: return handle_refused(body);
    case w::kReply:
    case w::kTemplateIs:
    case w::kStatusIs: return handle_reply(kind, body);
    case w::kWatchDeclared: return handle_watch_declared(body);
    case w::kWatchEnded: return handle_watch_ended(body);
    case w::kWatchReplayed: return handle_watch_replayed(body);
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

bool UnixClient::handle_deliver(std::string_view body) {
  w::Delivered d;
  if (!w::read_deliver(body, &d)) return false;
  dispatcher().wait_for_room();
  std::lock_guard lock(mu_);
  std::unique_ptr<ServiceEvent> event = event_of(d.schema, d.seconds, d.microseconds, d.values);
  if (!event || d.operation > EVENT_OPERATION_DELETED) return true;
  event->operation = d.operation;
  const std::size_t n = d.n_ids();
  std::vector<Job> jobs;
  for (std::size_t i = 0; i < n; ++i) {
    auto it = subscriptions_.find(d.id(i));
    if (it == subscriptions_.end()) continue;  // unsubscribed meanwhile
    const Subscription &s = *it->second;
    if (!note_delivered(s, *event)) continue;
    jobs.emplace_back(
        Owners{0, static_cast<guint>(s.owner)},
        Delivery{s.callback, s.user_data,
                 i + 1 == n ? std::move(event) : event->delivered_copy(event->operation)});
  }
  dispatcher().push(jobs);
  return true;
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

bool UnixClient::handle_state_is(std::string_view body) {
  w::Timed t;  // request, schema
  if (!w::read_timed(body, w::kStateIs, w::Check::kBounds, &t)) return false;
  std::lock_guard lock(mu_);
  auto it = pending_.find(t.first);
  if (it == pending_.end() || it->second.done) return true;
  std::unique_ptr<ServiceEvent> event = event_of(t.second, t.seconds, t.microseconds, t.values);
  if (event) it->second.states.push_back(std::move(event));
  return true;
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
  g_autoptr(GVariant) name = nullptr, values = nullptr, program = nullptr;
  g_variant_get(body, "(uu@ayubu@av@ay)", &watch, &id, &name, &pid, &stateful, &schema, &values,
                &program);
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
            pid, stateful, keys = std::shared_ptr<const ServiceEvent>(keys),
            own = keys->schema->origin ? keys->schema->origin->declaration : 0,
            program = w::text_of(program)] {
        EventWatchDeclaration declaration = {id,  producer.c_str(), pid, stateful, keys.get(),
                                             own, program.c_str()};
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

bool UnixClient::handle_watch_event(std::string_view body) {
  w::Timed t;  // watch, declaration
  if (!w::read_timed(body, w::kWatchEvent, w::Check::kBounds, &t)) return false;
  const guint id = t.second;
  std::lock_guard lock(mu_);
  auto lw = watches_.find(t.first);
  if (lw == watches_.end() || !lw->second->event) return true;
  std::unique_ptr<ServiceEvent> event = event_of(id, t.seconds, t.microseconds, t.values);
  if (!event) return true;
  if (lw->second->replaying) event->operation = EVENT_OPERATION_INITIALIZED;
  dispatcher().push(
      Job(Owners{0, lw->second->serial},
          WatchDelivery{lw->second->event, lw->second->user_data, id, std::move(event)}));
  return true;
}

void UnixClient::handle_watch_replayed(GVariant *body) {
  guint watch;
  g_variant_get(body, "(u)", &watch);
  std::lock_guard lock(mu_);
  auto lw = watches_.find(watch);
  if (lw == watches_.end()) return;
  lw->second->replaying = false;
  if (!lw->second->replay) return;
  dispatcher().push(
      Job(Owners{0, lw->second->serial}, Call{[f = lw->second->replay, ud = lw->second->user_data] {
            f(EVENT_WATCH_REPLAY_END, ud);
          }}));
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
