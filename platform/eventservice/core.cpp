// The broker core shared by the in-process back-end and the daemon.
#include "core.h"

#include <algorithm>
#include <atomic>
#include <set>

namespace evs {

// The message is taken literally, so a percent sign in it is harmless. With a null error nothing
// is stored.
void set_error(GError **error, EventErrorCode code, const gchar *message) noexcept {
  g_set_error_literal(error, EVENT_ERROR, code, message);
}

// A value is unset while it holds std::monostate. An event without values passes. The error may be
// null when only the answer matters, as in Core::state_for.
bool all_set(const ServiceEvent &event, GError **error) {
  if (std::none_of(event.values.begin(), event.values.end(),
                   [](const Value &v) { return std::holds_alternative<std::monostate>(v); }))
    return true;
  set_error(error, EVENT_ERROR_UNSET_VALUES, "One or more keys have unset values");
  return false;
}

// Keys and values are parallel lists, so both lose the same positions: a, b, c with b unset
// becomes a, c. Positions taken from the declaration, such as instance_keys, therefore do not fit
// the copy.
std::unique_ptr<ServiceEvent> without_unset(const ServiceEvent &event) {
  std::unique_ptr<ServiceEvent> copy = event.delivered_copy(event.operation);
  // A schema of its own, since the event's is shared with its declaration and with other events,
  // which must keep all their keys.
  copy->schema = std::make_shared<Schema>();
  copy->schema->origin = event.schema->origin;
  copy->values.clear();
  for (std::size_t i = 0; i < event.values.size(); ++i) {
    if (std::holds_alternative<std::monostate>(event.values[i])) continue;
    copy->schema->keys.push_back(event.schema->keys[i]);
    copy->values.push_back(event.values[i]);
  }
  // Only once the last key is in, as the index is made from the finished list.
  copy->schema->index_names();
  return copy;
}

// A new event with the declared values and the present time. It shares the declaration's schema,
// which lets Core::send reuse the key lookups, and carries the id by which send finds the
// declaration.
std::unique_ptr<ServiceEvent> Declared::prepare() const {
  auto event = std::make_unique<ServiceEvent>();
  event->schema = schema;
  event->values = values;
  event->producer = producer;
  event->declaration = id;
  now(&event->seconds, &event->microseconds);
  return event;
}

// The bare declared values, with no producer, id or time filled in; Core::declare_as notes them as
// the first instance.
std::unique_ptr<ServiceEvent> Declared::keys() const {
  auto event = std::make_unique<ServiceEvent>();
  event->schema = schema;
  event->values = values;
  return event;
}

// Builds the text that tells instances apart: for each instance key its type, its text and a
// closing NUL. The NUL keeps "ab","c" apart from "a","bc". An unset key still adds its type and
// NUL. Without instance keys the text is empty, so the declaration has a single instance.
std::string Declared::instance_of(EventTexts &texts) const {
  std::string text;
  for (std::size_t i : instance_keys) {
    // Types apart too: 1 and "1" are two instances.
    text += static_cast<char>('0' + schema->keys[i].type);
    if (std::optional<std::string_view> t = texts.at(i)) text += *t;
    text += '\0';
  }
  return text;
}

void Declared::set_origin(std::string name, guint pid) {
  // Copied first, because the name is moved into the origin below.
  producer_name = name;
  producer_pid = pid;
  // A new Origin rather than a change to the old one, which events made by without_unset may still
  // share.
  auto origin = std::make_shared<Origin>();
  origin->name = std::move(name);
  origin->pid = pid;
  schema->origin = std::move(origin);
}

// Gets the present state from the producer's callbacks, in one of two ways. A state callback fills
// the answer itself and may give several events or none. Otherwise one prepared event goes through
// each property callback in turn, and always comes back as the single answer.
std::vector<std::unique_ptr<ServiceEvent>> Declared::answer(guint64 taken) const {
  EventStateAnswer answer;
  // Captures this, so the function must not be called once the Declared is gone.
  answer.prepare = [this] { return prepare(); };
  answer.taken = taken;
  if (state.callback) {
    state.callback(&answer, state.user_data);
  } else {
    std::unique_ptr<ServiceEvent> event = prepare();
    for (const Property &p : properties) p.callback(event.get(), p.user_data);
    answer.events.push_back(std::move(event));
  }
  return std::move(answer.events);
}

std::shared_ptr<Declared> make_declared(const EventDeclaration &declaration) {
  auto d = std::make_shared<Declared>();
  d->schema = std::make_shared<Schema>();
  d->schema->keys.reserve(declaration.keys.size());
  d->values.reserve(declaration.keys.size());
  // Property callbacks already taken, by function and user data. Two keys with the same pair share
  // one call, which can fill both; the same function with other user data is called separately.
  std::set<std::pair<EventPropertyFunc, gpointer>> seen;
  for (const EventDeclaration::Key &k : declaration.keys) {
    // The size before the push is the position this key is about to get.
    if (k.instance) d->instance_keys.push_back(d->schema->keys.size());
    d->schema->keys.push_back(k.shape);
    d->values.push_back(k.value);
    if (k.property && seen.emplace(k.property->callback, k.property->user_data).second)
      d->properties.push_back(*k.property);
  }
  d->state = declaration.state;
  // Either kind of callback makes a declaration stateful: only then are its instances noted and
  // its state requested for subscribers.
  d->stateful = !d->properties.empty() || d->state.callback;
  d->schema->index_names();
  return d;
}

namespace {

// The entry of s with a text that count gives the least, the first of
// equals; with no text any entry is as good.
template <class Count>
std::size_t rarest(const Subscription &s, Count count) {
  // With counts of none, 7, 3 and 3 the answer is entry 2: the one without text is passed over and
  // the later 3 does not beat the first. valued keeps the starting 0 in fewest from passing for a
  // real count.
  std::size_t best = 0, fewest = 0;
  bool valued = false;
  for (std::size_t i = 0; i < s.entries.size(); ++i) {
    if (!s.entries[i].text) continue;
    const std::size_t n = count(i);
    if (!valued || n < fewest) {
      best = i;
      fewest = n;
      valued = true;
    }
  }
  return best;
}

}  // namespace

// Files each subscription in just one list, under its rarest valued entry, so an event that shares
// only common values with it need not look at it. The index keeps the bare pointer: the
// subscription must stay alive, with its entries unchanged, until remove.
void SubscriptionIndex::add(const Subscription *s) {
  if (s->entries.empty()) {
    s->filed_at = all_.size();
    all_.push_back(s);
    return;
  }
  // Unordered-map nodes stay where they are while others come.
  std::vector<Named *> &named = named_;
  // Runs parallel to the entries, with null where an entry has no text.
  named.assign(s->entries.size(), nullptr);
  for (std::size_t i = 0; i < s->entries.size(); ++i) {
    if (!s->entries[i].text) continue;
    const std::string_view p = place(s->entries[i]);
    auto it = mentions_.find(p);
    if (it == mentions_.end()) it = mentions_.emplace(std::string(p), Named{0, 1}).first;
    named[i] = &it->second;
    ++named[i]->count;
  }
  // Counts already include this subscription, and it is filed before the weighing below, which may
  // move it along with the others.
  file(s, rarest(*s, [&](std::size_t i) { return named[i]->count; }));
  // Those filed under a value that has grown common move to rarer ones.
  for (std::size_t i = 0; i < s->entries.size(); ++i) {
    Named *n = named[i];
    // A new place starts at count 0, weighed 1, so it is weighed at counts 2, 4, 8 and so on.
    // Weighing on doubling keeps the work in proportion to the number added.
    if (!n || n->count < 2 * n->weighed) continue;
    n->weighed = n->count;
    weigh(s->entries[i]);
  }
}

void SubscriptionIndex::remove(const Subscription *s) {
  if (s->entries.empty()) return take_out(all_, s);
  // Before the counts change, by means of the anchor and position that file left in the
  // subscription.
  unfile(s);
  for (const Entry &e : s->entries) {
    if (!e.text) continue;
    // Found without a check: add counted every entry with a text, so the place exists as long as
    // the subscription was added and has not changed.
    auto it = mentions_.find(place(e));
    Named &n = it->second;
    // Weighed at 8 and now down to 3, a place gets weighed 3 and is looked at again at 6 instead
    // of at 16.
    if (!--n.count)
      mentions_.erase(it);
    else if (2 * n.count < n.weighed)
      n.weighed = n.count;  // weighed again once it doubles from here
  }
}

// Makes the mentions_ key for an entry, which must have a text. The view points into place_, which
// the next call overwrites, so use or copy it at once.
std::string_view SubscriptionIndex::place(const Entry &e) const {
  // Lengths first: names and texts from the wire may hold any byte.
  std::string &p = place_;
  p.clear();
  auto put = [&p](std::string_view part) {
    const std::size_t n = part.size();
    p.append(reinterpret_cast<const char *>(&n), sizeof n);
    p += part;
  };
  put(e.key);
  // The flag keeps an entry without a name space apart from one whose name space is empty.
  p += e.name_space ? '1' : '0';
  if (e.name_space) put(*e.name_space);
  put(*e.text);
  return p;
}

std::size_t SubscriptionIndex::named(const Entry &e) const {
  auto it = mentions_.find(place(e));
  return it == mentions_.end() ? 0 : it->second.count;
}

std::size_t SubscriptionIndex::choose(const Subscription &s) const {
  return rarest(s, [&](std::size_t i) { return named(s.entries[i]); });
}

void SubscriptionIndex::file(const Subscription *s, std::size_t entry) {
  List &list = slot(s->entries[entry]);
  // Kept in the subscription so that unfile finds list and position without a search. The position
  // is the size before the push.
  s->anchor = entry;
  s->filed_at = list.size();
  list.push_back(s);
}

// Taking B from A, B, C, D puts D at position 1, updates D's filed_at to 1 and leaves A, D, C. It
// also works when s is the last itself.
void SubscriptionIndex::take_out(List &list, const Subscription *s) {
  // The last takes its place: candidates are sorted by the caller, so the
  // order of a list does not matter, and a client's million subscriptions
  // go in linear time.
  list[s->filed_at] = list.back();
  list[s->filed_at]->filed_at = s->filed_at;
  list.pop_back();
}

void SubscriptionIndex::unfile(const Subscription *s) {
  const Entry &e = s->entries[s->anchor];
  List &list = slot(e);
  take_out(list, s);
  // Other subscriptions still use this list, so its levels stay. Past here the erasing ends the
  // list's life, and the reference to it must not be used.
  if (!list.empty()) return;
  // Drop the levels left empty.
  auto k = keys_.find(e.key);
  ByNameSpace &n = k->second;
  auto ns = e.name_space ? n.by_name_space.find(*e.name_space) : n.by_name_space.end();
  ByText &t = e.name_space ? ns->second : n.any_name_space;
  if (e.text) t.by_text.erase(*e.text);
  if (e.name_space && t.empty()) n.by_name_space.erase(ns);
  if (!n.empty()) return;
  keys_.erase(k);
  // Only the loss of a whole key needs this: SchemaKeys points at the key's level, which would now
  // be gone, while changes further down leave that pointer good.
  renamed();
}

// Moves subscriptions out of a list whose value has grown common, each to an entry of its own that
// is rarer now.
void SubscriptionIndex::weigh(const Entry &e) {
  List *list = find(e);
  // A value can be mentioned without having a list, when its subscriptions are all filed under
  // other entries.
  if (!list) return;
  const std::size_t here = named(e);
  // From the back: the one that takes a leaving one's place has been
  // weighed already, and the list is only dropped when its first leaves.
  for (std::size_t i = list->size(); i-- > 0;) {
    const Subscription *s = (*list)[i];
    const std::size_t better = choose(*s);
    // Only a strictly rarer place is worth a move; a tie stays put. The move itself must unfile
    // first, since file overwrites the anchor that unfile reads.
    if (named(s->entries[better]) >= here) continue;
    unfile(s);
    file(s, better);
  }
}

// Looks up like slot but creates nothing: null means that no list exists on that path.
SubscriptionIndex::List *SubscriptionIndex::find(const Entry &e) {
  auto k = keys_.find(e.key);
  if (k == keys_.end()) return nullptr;
  ByText *t = &k->second.any_name_space;
  if (e.name_space) {
    auto ns = k->second.by_name_space.find(*e.name_space);
    if (ns == k->second.by_name_space.end()) return nullptr;
    t = &ns->second;
  }
  if (!e.text) return &t->any_text;
  auto found = t->by_text.find(*e.text);
  return found == t->by_text.end() ? nullptr : &found->second;
}

// Appends those that might match, not those that do: only the anchor entry has been compared. An
// event with two keys of one name can bring the same subscription twice. The caller must drop
// doubles and check the rest with matches.
void SubscriptionIndex::candidates(const ServiceEvent &event, EventTexts &texts,
                                   std::vector<const Subscription *> &out, SchemaKeys *keys) const {
  out.insert(out.end(), all_.begin(), all_.end());
  if (keys_.empty()) return;
  SchemaKeys found;
  if (!keys) keys = &found;
  // Keys found under an older set of names may point at levels since dropped, so they are looked
  // up afresh. Otherwise the hashing of each name is saved.
  if (keys->made != names_) find_keys(*event.schema, *keys);
  const auto &specs = event.schema->keys;
  // Entries that name no name space match the key in any; those that name one are looked up by the
  // key's own.
  for (const auto &[i, n] : keys->filed) {
    add(n->any_name_space, i, texts, out);
    if (n->by_name_space.empty()) continue;
    auto ns = n->by_name_space.find(specs[i].hashed_name_space());
    if (ns != n->by_name_space.end()) add(ns->second, i, texts, out);
  }
}

// Pairs the position of each schema key with its level in the index, leaving out keys nobody is
// filed under. The pointers hold until the next renamed.
void SubscriptionIndex::find_keys(const Schema &schema, SchemaKeys &keys) const {
  keys.made = names_;
  keys.filed.clear();
  for (std::size_t i = 0; i < schema.keys.size(); ++i) {
    if (!schema.keys[i].name) continue;
    auto k = keys_.find(schema.keys[i].hashed_name());
    if (k != keys_.end()) keys.filed.emplace_back(i, &k->second);
  }
}

void SubscriptionIndex::renamed() {
  // Process-wide, so that keys made by an index that was replaced never
  // pass for its successor's.
  static std::atomic<std::uint64_t> names{0};
  names_ = ++names;
}

void SubscriptionIndex::add(const ByText &t, std::size_t i, EventTexts &texts,
                            std::vector<const Subscription *> &out) {
  // Entries without a text take any value, even one that has no text form, so they come before the
  // text is asked for.
  out.insert(out.end(), t.any_text.begin(), t.any_text.end());
  if (t.by_text.empty()) return;
  std::optional<std::string_view> text = texts.at(i);
  if (!text) return;
  auto found = t.by_text.find(*text);
  if (found != t.by_text.end()) out.insert(out.end(), found->second.begin(), found->second.end());
}

SubscriptionIndex::List &SubscriptionIndex::slot(const Entry &e) {
  auto [k, added] = keys_.try_emplace(e.key);
  // Keys found earlier lack the new name, and a schema that has it would miss this subscription.
  if (added) renamed();
  ByNameSpace &n = k->second;
  ByText &t = e.name_space ? n.by_name_space[*e.name_space] : n.any_name_space;
  return e.text ? t.by_text[*e.text] : t.any_text;
}

namespace {

// The next id not live in map (ids replayed by clients may be ahead).
template <class Map>
guint free_id(guint &counter, const Map &live) {
  guint id;
  do id = next_id(counter);
  while (live.contains(id));
  return id;
}

}  // namespace

guint Core::declare(std::shared_ptr<Declared> d) {
  // The id is kept aside because d is moved away on the next line.
  guint id = d->id = free_id(next_declaration_, declarations_);
  declare_as(std::move(d));
  return id;
}

// Enters a declaration whose id is already set. An id still in use gives false and changes
// nothing.
bool Core::declare_as(std::shared_ptr<Declared> d) {
  auto [it, added] = declarations_.emplace(d->id, std::move(d));
  if (!added) return false;
  const std::shared_ptr<const Declared> &declared = it->second;
  // Watches hear of the declaration before any of its state or events.
  for (const auto &[id, w] : watches_) sink_.watch_declared(*w, *declared);
  if (!declared->stateful) return true;
  // Its declared values are its first instance, and early subscribers get
  // its state now: whoever came first, everyone ends with the same.
  std::unique_ptr<ServiceEvent> initial = declared->keys();
  EventTexts texts(*initial);
  // Not known yet: these are the declared values, not an answer or an event from the producer, so
  // watch_state leaves them out.
  note(*declared, *initial, texts, true, false);
  for (const auto &[sid, s] : subscriptions_)
    if (!(s->flags & EVENT_SUBSCRIBE_NO_INITIAL_STATE)) sink_.request_state(declared, s);
  return true;
}

bool Core::undeclare(Owner owner, guint id, EventWatchEndReason reason) {
  auto it = declarations_.find(id);
  // An id that belongs to another owner is treated like one that does not exist.
  if (it == declarations_.end() || it->second->owner != owner) return false;
  // Held past the erase, because deleted still needs the schema and the instance keys. The sink
  // then hears of the deletion and the end when the declaration is no longer live.
  std::shared_ptr<const Declared> d = std::move(it->second);
  declarations_.erase(it);
  // The remembered key positions fit this declaration's schema only, and candidates checks just
  // the index's names. A later declaration with the same id would be read at the wrong positions.
  schema_keys_.erase(id);
  deleted(*d);
  ended(id, reason);
  return true;
}

// Records the latest values of one instance. by_change runs from the longest unchanged to the
// latest changed; with changed false a known instance keeps its place, while a new one still goes
// to the end.
void Core::note(const Declared &d, const ServiceEvent &event, EventTexts &texts, bool changed,
                bool known) {
  Instances &all = instances_[d.id];
  std::string text = d.instance_of(texts);
  auto found = all.by_text.find(text);
  if (found == all.by_text.end()) {
    // At the limit the instance longest without a change makes room. With A, B, C at the limit, a
    // change of A gives B, C, A, and a new D drops B. The map entry goes first, since the list's
    // front is its key.
    if (all.by_text.size() >= EVENT_MAX_INSTANCES) {
      all.by_text.erase(all.by_change.front());
      all.by_change.pop_front();
    }
    all.by_change.push_back(text);
    found = all.by_text
                .emplace(std::move(text), Instances::Instance{{}, std::prev(all.by_change.end())})
                .first;
  } else if (changed) {
    // splice moves the node itself, so the iterator stored with the instance stays good.
    all.by_change.splice(all.by_change.end(), all.by_change, found->second.changed);
  }
  Instances::Instance &instance = found->second;
  instance.values = event.values;
  instance.known = known;
  instance.seconds = event.seconds;
  instance.microseconds = event.microseconds;
}

// Replays the last known values of each instance to one watch, the longest unchanged first, under
// the times they were noted with.
void Core::watch_state(const Watch &w, const Declared &d) {
  auto it = instances_.find(d.id);
  if (it == instances_.end()) return;
  ServiceEvent state;
  state.schema = d.schema;
  state.declaration = d.id;
  state.operation = EVENT_OPERATION_INITIALIZED;
  for (const std::string &text : it->second.by_change) {
    const Instances::Instance &instance = it->second.by_text.find(text)->second;
    if (!instance.known) continue;
    state.values = instance.values;
    state.seconds = instance.seconds;
    state.microseconds = instance.microseconds;
    // Made anew for each instance, since the values in state have just been replaced.
    EventTexts texts(state);
    if (!w.filtered || matches(w.entries, state, texts))
      sink_.watch_event(w, d.id, state, EVENT_OPERATION_INITIALIZED);
  }
}

void Core::deleted(const Declared &d) {
  auto it = instances_.find(d.id);
  if (it == instances_.end()) return;
  // Taken out before anyone is told, and dropped even if no subscription asked for deletions.
  Instances all = std::move(it->second);
  instances_.erase(it);
  std::vector<const Subscription *> asked;
  for (const auto &[id, s] : subscriptions_)
    if (s->flags & EVENT_SUBSCRIBE_DELETED) asked.push_back(s.get());
  if (asked.empty()) return;
  ServiceEvent last;
  last.schema = d.schema;
  last.declaration = d.id;
  last.operation = EVENT_OPERATION_DELETED;
  now(&last.seconds, &last.microseconds);
  std::vector<const Subscription *> found;
  for (const std::string &text : all.by_change) {
    last.values = std::move(all.by_text.find(text)->second.values);
    EventTexts texts(last);
    found.clear();
    for (const Subscription *s : asked)
      if (matches(s->entries, last, texts)) found.push_back(s);
    if (found.empty()) continue;
    // Only what tells the instance apart.
    std::vector<Value> values(last.values.size());
    for (std::size_t i : d.instance_keys) values[i] = std::move(last.values[i]);
    last.values = std::move(values);
    sink_.deliver_deleted(d, found, last);
  }
}

void Core::ended(guint id, EventWatchEndReason reason) {
  for (const auto &[wid, w] : watches_) sink_.watch_ended(*w, id, reason);
}

std::shared_ptr<const Declared> Core::declared(guint id) const {
  auto it = declarations_.find(id);
  return it == declarations_.end() ? nullptr : it->second;
}

guint Core::subscribe(std::shared_ptr<Subscription> s) {
  guint id = s->id = free_id(next_subscription_, subscriptions_);
  subscribe_as(std::move(s));
  return id;
}

bool Core::subscribe_as(std::shared_ptr<Subscription> s) {
  // s is copied, not moved, so that the map shares it. The index then gets the bare pointer, which
  // this map keeps alive.
  auto [it, added] = subscriptions_.emplace(s->id, s);
  if (!added) return false;
  index_.add(it->second.get());
  if (it->second->flags & EVENT_SUBSCRIBE_NO_INITIAL_STATE) return true;
  for (const auto &[id, d] : declarations_)
    if (d->stateful) sink_.request_state(d, it->second);
  return true;
}

bool Core::unsubscribe(Owner owner, guint id) {
  auto it = subscriptions_.find(id);
  if (it == subscriptions_.end() || it->second->owner != owner) return false;
  // Out of the index first: it reads the subscription's entries, and the erase below may free
  // them.
  index_.remove(it->second.get());
  subscriptions_.erase(it);
  return true;
}

// Takes one event to subscribers and watches. The declaration must be live and every value set; an
// event that fails either check is not counted, noted or delivered.
gboolean Core::send(const ServiceEvent &event, GError **error) {
  auto d = declarations_.find(event.declaration);
  if (d == declarations_.end()) {
    set_error(error, EVENT_ERROR_NOT_DECLARED, "The event's declaration is no longer live");
    return FALSE;
  }
  if (!all_set(event, error)) return FALSE;
  ++events_;
  EventTexts texts(event);
  const bool stateful = d->second->stateful;
  if (stateful) {
    // Noted before delivery, so that state asked for during a delivery already includes this
    // event.
    note(*d->second, event, texts, true);
    ++instances_[event.declaration].taken;
  }
  const guint op = stateful ? EVENT_OPERATION_CHANGED : EVENT_OPERATION_NONE;
  std::vector<const Subscription *> found;
  // A declaration's events share its schema, whose keys the index found before.
  SubscriptionIndex::SchemaKeys *keys = index_.names() && event.schema == d->second->schema
                                            ? &schema_keys_[event.declaration]
                                            : nullptr;
  index_.candidates(event, texts, found, keys);
  // Gives delivery in the order of subscription ids, which the index does not keep, and brings
  // doubles side by side for unique.
  std::sort(found.begin(), found.end(),
            [](const Subscription *a, const Subscription *b) { return a->id < b->id; });
  found.erase(std::unique(found.begin(), found.end()), found.end());
  for (const Subscription *s : found)
    if (matches(s->entries, event, texts)) sink_.deliver(*s, event, op);
  for (const auto &[id, w] : watches_)
    if (!w->filtered || matches(w->entries, event, texts))
      sink_.watch_event(*w, event.declaration, event, op);
  return TRUE;
}

// Turns a producer's answer into the event one asker gets, or null if the declaration or
// subscription has gone meanwhile or the filter does not match.
std::unique_ptr<ServiceEvent> Core::state_for(
    guint declaration_id, guint subscription_id, const ServiceEvent &answer,
    const std::vector<SubscribeExpression::Entry> *filter) {
  auto d = declarations_.find(declaration_id);
  if (d == declarations_.end()) return nullptr;
  // A subscription's own entries replace the filter passed in; an id of 0 means the asker has
  // none, and the filter decides, null letting everything through.
  if (subscription_id) {
    auto s = subscriptions_.find(subscription_id);
    if (s == subscriptions_.end()) return nullptr;
    filter = &s->second->entries;
  }
  std::unique_ptr<ServiceEvent> state = without_unset(answer);
  state->operation = EVENT_OPERATION_INITIALIZED;
  if (d->second->stateful && all_set(answer, nullptr)) {
    // Known again after the daemon came back, for its Deleted.
    EventTexts all(answer);
    // Notes the answer and not the stripped copy, whose key positions may have shifted. It counts
    // as no change, so a known instance keeps its place in the order.
    note(*d->second, answer, all, false);
  }
  EventTexts texts(*state);
  if (filter && !matches(*filter, *state, texts)) return nullptr;
  return state;
}

guint Core::next_declaration_id() {
  return free_id(next_declaration_, declarations_);
}

guint Core::next_subscription_id() {
  return free_id(next_subscription_, subscriptions_);
}

guint Core::watch(std::shared_ptr<Watch> w) {
  guint id = w->id = next_watch_id();
  watch_as(std::move(w));
  return id;
}

// For each declaration the watch first hears that it exists and then, if it asked for state, gets
// its instances.
void Core::watch_as(std::shared_ptr<Watch> w) {
  auto [it, added] = watches_.emplace(w->id, std::move(w));
  const Watch &watch = *it->second;
  for (const auto &[id, d] : declarations_) {
    sink_.watch_declared(watch, *d);
    if (watch.with_state && d->stateful) watch_state(watch, *d);
  }
  // Marks the end of the replay, and comes even if there was nothing to replay.
  if (watch.with_state) sink_.watch_replayed(watch);
}

// True when nothing has been noted, or when some instance has only its declared values; one real
// event is not enough while another instance is still unknown.
bool Core::state_unknown(guint declaration_id) const {
  auto it = instances_.find(declaration_id);
  if (it == instances_.end()) return true;
  for (const auto &[text, instance] : it->second.by_text)
    if (!instance.known) return true;
  return false;
}

void Core::unwatch(guint id) {
  watches_.erase(id);
}

// Ends everything an owner had. Its declarations all leave the map before the first deletion is
// told, so none of them still looks live meanwhile. Its subscriptions and watches go last and can
// still be told.
void Core::close_owner(Owner owner, EventWatchEndReason reason) {
  std::vector<std::shared_ptr<const Declared>> gone;
  std::erase_if(declarations_, [&](const auto &entry) {
    if (entry.second->owner != owner) return false;
    gone.push_back(entry.second);
    schema_keys_.erase(entry.first);
    return true;
  });
  for (const auto &d : gone) {
    deleted(*d);
    ended(d->id, reason);
  }
  std::erase_if(subscriptions_, [&](const auto &entry) {
    if (entry.second->owner != owner) return false;
    index_.remove(entry.second.get());
    return true;
  });
  std::erase_if(watches_, [&](const auto &entry) { return entry.second->owner == owner; });
}

// Drops the state without telling the sink. Templates and the id counters stay, so new ids carry
// on from where they were. The index holds bare pointers to subscriptions, so it has to go along
// with them.
void Core::clear() {
  instances_.clear();
  declarations_.clear();
  subscriptions_.clear();
  watches_.clear();
  index_ = SubscriptionIndex();
  schema_keys_.clear();
}

void Core::register_template(std::string name, EventDeclaration declaration) {
  // A template registered again under the same name replaces the old one.
  templates_.insert_or_assign(std::move(name), std::move(declaration));
}

std::optional<EventDeclaration> Core::from_template(std::string_view name, GList *values) const {
  auto it = templates_.find(name);
  if (it == templates_.end()) return std::nullopt;
  // A copy, so the values filled in below do not alter the template for its next user.
  EventDeclaration declaration = it->second;
  for (GList *l = values; l; l = l->next) {
    // Each round takes three nodes: key, value, type code. A list of 6 gives two rounds; one of 4
    // fails in the second, and the whole call gives nothing.
    if (!l->next || !l->next->next) return std::nullopt;  // not a whole triple
    auto key = static_cast<const gchar *>(l->data);
    gconstpointer value = l->next->data;
    // The code is packed into the pointer itself, not pointed to.
    guint type_code = GPOINTER_TO_UINT(l->next->next->data);
    l = l->next->next;
    EventDeclaration::Key *k = key ? declaration.find(key) : nullptr;
    // The type must equal the declared one, as read_value reads the pointer by that code. If a key
    // comes twice, the later value wins.
    if (!k || k->shape.type != type_code || !value) return std::nullopt;
    k->value = read_value(type_code, value);
  }
  return declaration;
}

}  // namespace evs
