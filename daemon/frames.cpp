// Frames: one function per kind a client sends, each handed a checked
// body (docs/protocol.md).
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "daemon_private.h"

namespace wyd {

// Turns each frame a client sends into calls on the core and frames back to the client. handle()
// picks the handler by kind; the handler unpacks the body, translates the client's ids to the
// core's, and returns false when the connection was closed. What the core decides comes back
// through the daemon's Sink methods, so both id maps are filled before the core hears of a new
// declaration, subscription or watch. Reading state spans several frames: read_state() asks the
// producers, handle_state_answer() passes on what they say, and end_read() finishes on the last
// answer or on the timeout.
void Daemon::reply(Connection &c, guint request, bool ok, std::string_view why) {
  send(c, wire::kReply, g_variant_new("(ub@ay)", request, ok, wire::bytes(why)));
}

// Handles one checked frame; FALSE when the connection was closed for it.
bool Daemon::handle(Connection &c, guint32 kind, GVariant *body) {
  // A client refused for its version stays unwelcomed too, so whatever it sends after its hello is
  // turned away here.
  if (!c.welcomed && kind != wire::kHello) return bad_frame(c, "no hello first");
  switch (kind) {
    case wire::kHello: return handle_hello(c, body);
    case wire::kDeclare: return handle_declare(c, body);
    case wire::kUndeclare: return handle_undeclare(c, body);
    case wire::kSend: return handle_send(c, body);
    case wire::kSubscribe: return handle_subscribe(c, body);
    case wire::kUnsubscribe: return handle_unsubscribe(c, body);
    case wire::kStateAnswer: return handle_state_answer(c, body);
    case wire::kTemplate: return handle_template(c, body);
    case wire::kClearTemplates: return handle_clear_templates(c);
    case wire::kGetTemplate: return handle_get_template(c, body);
    case wire::kStatus: return handle_status(c, body);
    case wire::kWatch: return handle_watch(c, body);
    case wire::kUnwatch: return handle_unwatch(c, body);
    case wire::kPing: return handle_ping(c, body);
    case wire::kReadState: return handle_read_state(c, body);
  }
  // Reached by every kind without a case above, so a number that is no kind at all also closes the
  // connection.
  return bad_frame(c, "a frame only the daemon sends");
}

bool Daemon::handle_hello(Connection &c, GVariant *body) {
  // pid is unpacked because the format has it; the log line below and the origin of declarations
  // use c.pid instead.
  guint32 version, pid;
  g_autoptr(GVariant) program = nullptr;
  g_variant_get(body, "(uu@ay)", &version, &pid, &program);
  if (c.welcomed) return bad_frame(c, "a second hello");
  c.program_said = wire::text_of(program);
  c.program = printable(c.program_said);
  // Versions must be equal; there is no negotiation. The refusal is still a welcome frame, with
  // FALSE and the reason, so the client can report why.
  if (version != wire::kVersion) {
    send(c, wire::kWelcome,
         g_variant_new(
             "(ub@ay)", wire::kVersion, FALSE,
             wire::bytes("protocol version " + std::to_string(version) + " is not this daemon's (" +
                         std::to_string(wire::kVersion) + ")")));
    close_soon(c);
    // True although c is on its way out: it is closed only after this frame has been handled, so
    // the caller may still use it.
    return true;
  }
  c.welcomed = true;
  g_info("Client %" G_GUINT64_FORMAT " connected: pid %d, uid %u, %s", c.serial, c.pid, c.uid,
         c.program.c_str());  // escaped: a name cannot forge a log line
  send(c, wire::kWelcome, g_variant_new("(ub@ay)", wire::kVersion, TRUE, wire::bytes("")));
  return true;
}

// A malformed declaration closes the connection, while one over quota or against the policy goes
// to refused(). Nothing is charged or entered in a map until every check has passed, so no failure
// has anything to undo.
bool Daemon::handle_declare(Connection &c, GVariant *body) {
  guint32 local, producer;
  gboolean stateful;
  g_autoptr(GVariant) name = nullptr, keys = nullptr, values = nullptr, instance = nullptr;
  g_variant_get(body, "(uu@ayb@a(ayayuaay)@av@au)", &local, &producer, &name, &stateful, &keys,
                &values, &instance);
  std::string why;
  auto d = std::make_shared<Declared>();
  d->schema = wire::schema_of(keys, &why);
  // The order matters: values_of() dereferences the schema, so a null one must stop the chain
  // first. An empty why afterwards means the id was at fault, as the schema and values give their
  // own reasons.
  if (!local || c.declarations.contains(local) || !d->schema ||
      !wire::values_of(values, *d->schema, &d->values, &why))
    return bad_frame(
        c, "declaration " + std::to_string(local) + ": " + (why.empty() ? "id 0 or in use" : why));
  gsize n = 0;
  auto positions =
      static_cast<const guint32 *>(g_variant_get_fixed_array(instance, &n, sizeof(guint32)));
  // Positions must rise strictly and stay below the number of keys, which also rules out
  // duplicates. With three keys, [0, 2] passes, while [2, 0], [1, 1] and [3] close the connection.
  for (gsize i = 0; i < n; ++i) {
    if (positions[i] >= d->schema->keys.size() || (i > 0 && positions[i] <= positions[i - 1]))
      return bad_frame(c, "declaration " + std::to_string(local) + ": instance key out of order");
    d->instance_keys.push_back(positions[i]);
  }
  // handle_undeclare() works out the same sum again to refund it. Change one without the other and
  // the uid's account drifts.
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
  // Both maps are filled before declare_as(): ensure_schema() writes the client's id from
  // local_declaration_ into the schema frame, and would write 0 if the entry were still missing.
  c.declarations[local] = id;
  local_declaration_[id] = local;
  core_.declare_as(std::move(d));
  return true;
}

bool Daemon::handle_undeclare(Connection &c, GVariant *body) {
  guint32 request, local;
  g_variant_get(body, "(uu)", &request, &local);
  auto it = c.declarations.find(local);
  if (it != c.declarations.end()) {
    // The size comes from the core's own record, so the refund has to precede undeclare().
    if (auto d = core_.declared(it->second)) refund(c, cost(*d->schema) + cost(d->values));
    core_.undeclare(c.serial, it->second);
    forget_declaration(it->second);
    local_declaration_.erase(it->second);
    // Erased last, since the lines above still read the core's id through the iterator.
    c.declarations.erase(it);
  }
  // After everything sent for it: the client confirms on this.
  if (request) reply(c, request, true, "");
  // A request of 0 asks for no confirmation. An id that is not declared is confirmed like any
  // other, so undeclaring twice does no harm.
  return true;
}

// A SEND read in place and checked as fully as GVariant would; whatever
// that refuses goes through GVariant after all, for its reason.
bool Daemon::handle_send(Connection &c, std::string_view body) {
  wire::Timed send;
  // Falling back costs a second parse but only for frames that are refused or dropped; the
  // GVariant path then decides which, and words the reason.
  if (!wire::read_timed(body, wire::kSend, wire::Check::kFull, &send)) return handle(c, body);
  auto it = c.declarations.find(send.first);
  if (it == c.declarations.end()) return handle(c, body);  // undeclared while in flight
  // The shared pointer keeps the declaration alive while send_event() works on a plain reference
  // to it.
  std::shared_ptr<const Declared> d = core_.declared(it->second);
  ServiceEvent event;
  event.schema = d->schema;
  if (!wire::read_values(send.values, *d->schema, wire::Check::kFull, &event.values))
    return handle(c, body);
  event.seconds = static_cast<glong>(send.seconds);
  event.microseconds = static_cast<glong>(send.microseconds);
  return send_event(c, send.first, *d, event, send.values);
}

bool Daemon::handle_send(Connection &c, GVariant *body) {
  guint32 local;
  gint64 seconds, microseconds;
  g_autoptr(GVariant) values = nullptr;
  g_variant_get(body, "(uxx@av)", &local, &seconds, &microseconds, &values);
  auto it = c.declarations.find(local);
  // An id that was never declared is dropped just as quietly, because the map cannot tell it from
  // one undeclared a moment ago.
  if (it == c.declarations.end()) return true;  // undeclared while in flight
  std::shared_ptr<const Declared> d = core_.declared(it->second);
  ServiceEvent event;
  event.schema = d->schema;
  std::string why;
  if (!wire::values_of(values, *d->schema, &event.values, &why))
    return bad_frame(c, "event of declaration " + std::to_string(local) + ": " + why);
  event.seconds = static_cast<glong>(seconds);
  event.microseconds = static_cast<glong>(microseconds);
  return send_event(c, local, *d, event, wire::bytes_of(values));
}

// An event whose values fit d (the client's declaration local), with the
// bytes they came in, which go on unchanged.
bool Daemon::send_event(Connection &c, guint local, const Declared &d, ServiceEvent &event,
                        std::string_view values) {
  event.declaration = d.id;
  // The core finds the matching subscriptions and calls deliver() for each, which gathers them in
  // batch_ by connection; send_batch() then writes them out. On failure batch_ is emptied, or its
  // leftovers would be sent with the next event.
  if (!core_.send(event, nullptr)) {
    batch_.clear();
    return bad_frame(c, "event of declaration " + std::to_string(local) + " with unset values");
  }
  // Only these two operations start here: a deletion comes through deliver_deleted(), and an
  // initial state through handle_state_answer().
  send_batch(d, event, d.stateful ? EVENT_OPERATION_CHANGED : EVENT_OPERATION_NONE, values);
  return true;
}

bool Daemon::handle_subscribe(Connection &c, GVariant *body) {
  guint32 local, flags;
  g_autoptr(GVariant) entries = nullptr;
  g_variant_get(body, "(uu@a(aymaymay))", &local, &flags, &entries);
  if (!local || c.subscriptions.contains(local))
    return bad_frame(c, "subscription " + std::to_string(local) + ": id 0 or in use");
  auto s = std::make_shared<Subscription>();
  s->owner = c.serial;
  s->flags = flags;
  s->entries = wire::entries_of(entries);
  const std::size_t bytes = cost(s->entries);
  // The first reason found wins: the filter's own form, then the quota, then the policy. The
  // charge comes after all three.
  std::string why_not = check_filter(s->entries, options_.limits.entries_per_filter);
  if (why_not.empty()) why_not = over_quota(c, wire::kSubscribe, bytes);
  if (why_not.empty()) why_not = policy_.may_subscribe(c.credentials, s->entries);
  if (!why_not.empty()) return refused(c, wire::kSubscribe, local, why_not);
  charge(c, bytes);
  guint id = core_.next_subscription_id();
  s->id = id;
  c.subscriptions[local] = id;
  // Entered before subscribe_as(), as deliver() and request_state() look the id up with
  // operator[]. A missing entry would read as 0, which request_state() takes for a subscription of
  // another process.
  local_subscription_[id] = local;
  core_.subscribe_as(std::move(s));
  return true;
}

bool Daemon::handle_unsubscribe(Connection &c, GVariant *body) {
  guint32 request, local;
  g_variant_get(body, "(uu)", &request, &local);
  auto it = c.subscriptions.find(local);
  if (it != c.subscriptions.end()) {
    // Refunds what handle_subscribe() charged, while the core still has the entries to measure.
    if (const Subscription *s = core_.subscription(it->second)) refund(c, cost(s->entries));
    core_.unsubscribe(c.serial, it->second);
    local_subscription_.erase(it->second);
    c.subscriptions.erase(it);
  }
  if (request) reply(c, request, true, "");
  return true;
}

// One answer serves three askers: a subscription (p.read is 0), a client's read, or the read
// behind a watch with state. It carries any number of instances, each checked and passed on by
// itself.
bool Daemon::handle_state_answer(Connection &c, GVariant *body) {
  guint32 request;
  g_autoptr(GVariant) instances = nullptr;
  g_variant_get(body, "(u@aav)", &request, &instances);
  auto it = pending_state_.find(request);
  if (it == pending_state_.end()) return true;  // one of them ended meanwhile
  std::shared_ptr<const Declared> d = core_.declared(it->second.declaration);
  // Only the producer asked may answer, and only once.
  if (d && d->owner != c.serial) return true;
  // Copied, then erased before any instance is handled, so a second answer to the same request
  // finds nothing. An answer from the wrong client has returned by now and leaves the request
  // pending for the real producer.
  PendingState p = it->second;
  pending_state_.erase(it);
  if (!d) return true;
  // Stays null when p.read is set but that read has already ended; the instances are then checked
  // and skipped.
  const Read *read = nullptr;
  if (p.read) {
    auto r = reads_.find(p.read);
    if (r != reads_.end()) read = &r->second;
  }
  ServiceEvent answer;
  answer.schema = d->schema;
  // The answer carries no time, so all its instances share the moment it reached the daemon.
  evs::now(&answer.seconds, &answer.microseconds);
  GVariantIter iter;
  g_variant_iter_init(&iter, instances);
  while (GVariant *raw = g_variant_iter_next_value(&iter)) {
    g_autoptr(GVariant) values = raw;
    std::string why;
    if (!wire::values_of(values, *d->schema, &answer.values, &why))
      return bad_frame(c, "state answer: " + why);
    if (read && read->watch) {
      const Watch *w = core_.watching(read->watch);
      // A watch is shown only instances with every key set; the others are passed over without
      // closing the producer.
      if (!evs::all_set(answer, nullptr)) continue;
      // Subscription 0 stands for none: the entries of the read do the filtering, and a null
      // result means the instance does not match.
      std::unique_ptr<ServiceEvent> state =
          core_.state_for(p.declaration, 0, answer, &read->entries);
      if (w && state) watch_event(*w, d->id, *state, EVENT_OPERATION_INITIALIZED);
      continue;
    }
    if (p.read) {
      Connection *reader = read ? connection(read->owner) : nullptr;
      // A reader is found only through a non-null read, so testing it first guards the use of
      // read->entries.
      if (!reader || !core_.state_for(p.declaration, 0, answer, &read->entries)) continue;
      ensure_schema(*reader, *d);
      send(*reader, wire::kStateIs,
           g_variant_new("(uuxx@av)", read->request, d->id, static_cast<gint64>(answer.seconds),
                         static_cast<gint64>(answer.microseconds), values));
      continue;
    }
    if (!core_.state_for(p.declaration, p.subscription, answer)) continue;
    const Subscription *s = core_.subscription(p.subscription);
    // The client may have unsubscribed or gone while the producer was answering.
    if (!s || !connection(s->owner)) continue;
    // batch_ is filled by hand with the one subscription that asked, so others matching the same
    // declaration do not get this state again. send_batch() empties it before the next instance.
    batch_[s->owner].push_back(local_subscription_[s->id]);
    // Unset keys are left out by the client.
    send_batch(*d, answer, EVENT_OPERATION_INITIALIZED, wire::bytes_of(values));
  }
  // Counted after the instances are sent, so the closing reply or replay mark follows them. An
  // answer with no instances counts as well.
  if (p.read) answered(p.read, request);
  return true;
}

// Templates are the system's: only the daemon's uid and root change them.
bool Daemon::may_change_templates(const Connection &c) {
  // A refusal is only logged: the handlers return true and the client stays connected, without
  // being told.
  if (c.privileged) return true;
  g_warning("Ignored a template change from %s: templates are for the daemon's uid and root",
            peer(c).c_str());
  return false;
}

bool Daemon::handle_clear_templates(Connection &c) {
  if (may_change_templates(c)) core_.clear_templates();
  return true;
}

bool Daemon::handle_template(Connection &c, GVariant *body) {
  if (!may_change_templates(c)) return true;
  g_autoptr(GVariant) name = nullptr, keys = nullptr, values = nullptr;
  g_variant_get(body, "(@ay@a(ayayuaay)@av)", &name, &keys, &values);
  std::string why;
  std::shared_ptr<evs::Schema> schema = wire::schema_of(keys, &why);
  std::vector<evs::Value> vals;
  if (!schema || !wire::values_of(values, *schema, &vals, &why))
    return bad_frame(c, "template: " + why);
  EventDeclaration declaration;
  // Pairs keys and values by position, relying on values_of() having checked the values against
  // this schema.
  for (std::size_t i = 0; i < schema->keys.size(); ++i)
    declaration.add({schema->keys[i], vals[i], std::nullopt});
  core_.register_template(wire::text_of(name), std::move(declaration));
  return true;
}

bool Daemon::handle_get_template(Connection &c, GVariant *body) {
  guint32 request;
  g_autoptr(GVariant) name = nullptr;
  g_variant_get(body, "(u@ay)", &request, &name);
  std::optional<EventDeclaration> t = core_.from_template(wire::text_of(name), nullptr);
  evs::Schema schema;
  std::vector<evs::Value> vals;
  // An unknown name leaves both lists empty, so the reply has the same shape either way and its
  // boolean tells them apart.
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

bool Daemon::handle_status(Connection &c, GVariant *body) {
  guint32 request;
  g_variant_get(body, "(u)", &request);
  // g_variant_new() is variadic, so each argument must be as wide as its letter: the size_t count
  // is narrowed for u, while the guint64 counters match t.
  send(c, wire::kStatusIs,
       g_variant_new("(uuuuttt)", request, static_cast<guint>(connections_.size()),
                     core_.declarations(), core_.subscriptions(), core_.events(), drops_,
                     refusals_));
  return true;
}

bool Daemon::handle_watch(Connection &c, GVariant *body) {
  guint32 request, local;
  gboolean filtered, with_state;
  g_autoptr(GVariant) entries = nullptr;
  g_variant_get(body, "(uub@a(aymaymay)b)", &request, &local, &filtered, &entries, &with_state);
  // Lack of privilege is answered rather than punished, whereas a bad id below closes the
  // connection.
  if (!c.privileged) {
    reply(c, request, false, "watches are for the daemon's uid and root");
    return true;
  }
  if (!local || c.watches.contains(local))
    return bad_frame(c, "watch " + std::to_string(local) + ": id 0 or in use");
  auto w = std::make_shared<Watch>();
  w->owner = c.serial;
  w->filtered = filtered;
  w->with_state = with_state;
  w->entries = wire::entries_of(entries);
  std::string why_not = check_filter(w->entries, options_.limits.entries_per_filter);
  if (why_not.empty()) why_not = over_quota(c, wire::kWatch, 0);
  if (!why_not.empty()) {
    refused(c, wire::kWatch, local, why_not);
    reply(c, request, false, why_not);
    return true;
  }
  // Queued before the core learns of the watch, so the client has its confirmation ahead of the
  // first watch frame.
  reply(c, request, true, "");
  guint id = core_.next_watch_id();
  w->id = id;
  c.watches[local] = id;
  local_watch_[id] = local;
  // The producers of states the daemon does not know are asked; the watch's
  // replay mark waits for their answers.
  if (w->with_state) read_state(c, 0, w->filtered ? w->entries : decltype(w->entries){}, id);
  // Comes after read_state(), whose entry in reads_ is what makes watch_replayed() hold the mark.
  // The other way round, the mark could go out ahead of the states.
  core_.watch_as(std::move(w));
  return true;
}

bool Daemon::handle_unwatch(Connection &c, GVariant *body) {
  guint32 local;
  g_variant_get(body, "(u)", &local);
  auto it = c.watches.find(local);
  if (it == c.watches.end()) return true;
  // A read still under way for this watch is left to finish; end_read() then finds no such watch
  // and sends nothing.
  core_.unwatch(it->second);
  local_watch_.erase(it->second);
  c.watches.erase(it);
  return true;
}

bool Daemon::handle_ping(Connection &c, GVariant *body) {
  guint32 request;
  g_variant_get(body, "(u)", &request);
  reply(c, request, true, "");
  return true;
}

bool Daemon::handle_read_state(Connection &c, GVariant *body) {
  guint32 request;
  g_autoptr(GVariant) entries = nullptr;
  g_variant_get(body, "(u@a(aymaymay))", &request, &entries);
  read_state(c, request, wire::entries_of(entries));
  return true;
}

// Asks every other client's stateful declaration for its instances; the
// client answers its own. The reader is answered when all have, or after a
// bound that leaves it time to give up itself. For a watch, only the
// declarations whose state the daemon does not know are asked.
void Daemon::read_state(Connection &c, guint request,
                        std::vector<SubscribeExpression::Entry> entries, guint watch) {
  constexpr guint kReadWaitMs = 1500;
  const guint id = evs::next_id(next_read_);
  // reads_ is a std::map, so this reference stays good when other reads are added.
  Read &read = reads_[id];
  read.owner = c.serial;
  read.request = request;
  read.entries = std::move(entries);
  read.watch = watch;
  for (const auto &[did, d] : core_.live_declarations()) {
    if (!d->stateful || d->owner == c.serial) continue;
    if (watch && !core_.state_unknown(did)) continue;
    Connection *producer = connection(d->owner);
    if (!producer) continue;
    guint state_request = new_request_id();
    // Subscription 0 and a read id mark the request as part of a read; request_state() does the
    // reverse, with a subscription and no read.
    pending_state_[state_request] = {did, 0, id};
    read.waiting.insert(state_request);
    send(*producer, wire::kStateRequest,
         g_variant_new("(uuut)", state_request, local_declaration_[did], 0u, core_.taken(did)));
  }
  // A watch's replay mark is sent as the core replays it.
  if (read.waiting.empty()) {
    // With nobody to ask, a watch's entry is removed so that watch_replayed() does not hold the
    // mark, and a client's read is answered at once.
    if (watch)
      reads_.erase(id);
    else
      end_read(id, false);
    return;
  }
  // Carries the read's id rather than a pointer, as the read may be gone when the timer fires.
  // GLib runs the delete below however the source ends.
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
          // Cleared so that end_read() does not remove the source now running; G_SOURCE_REMOVE
          // ends it instead.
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
  // With requests 7 and 9 waiting, the answer to 7 leaves {9} and the read goes on; the answer to
  // 9 empties the set and ends it.
  it->second.waiting.erase(state_request);
  if (it->second.waiting.empty()) end_read(read, false);
}

// Replies to the reader, naming the producers that did not answer in time.
void Daemon::end_read(guint id, bool timed_out) {
  auto it = reads_.find(id);
  if (it == reads_.end()) return;
  // Taken out of reads_ before anything is sent: watch_replayed() searches there for reads of its
  // watch, and would hold the mark for this very one.
  Read read = std::move(it->second);
  reads_.erase(it);
  if (read.timeout) g_source_remove(read.timeout);
  std::string missing;
  // Empty when every producer answered, so missing stays empty too. After a timeout, erasing the
  // pending requests makes late answers fall away in handle_state_answer().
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
  Connection *reader = connection(read.owner);
  if (!reader) return;
  // A timeout still replies true: the states already sent stand, and the text names who is
  // missing. A watch gets its replay mark instead, with no names.
  if (!read.watch) return reply(*reader, read.request, true, missing);
  if (const Watch *w = core_.watching(read.watch)) watch_replayed(*w);
}

// A state request's id, which no other client can guess to answer in its stead.
guint Daemon::new_request_id() {
  guint id;
  // Drawn again on a clash, since reusing a pending id would overwrite that request and send its
  // answer to the wrong asker.
  do id = unguessable_id();
  while (pending_state_.contains(id));
  return id;
}

}  // namespace wyd
