/*
 * Folds declarations, their ends and their stateful events into shares on topics, and queues in
 * dirty the topics whose message changes. Events and ends find their Watched by declaration id;
 * its serial marks the shares it owns in retained, so that ending it withdraws exactly those.
 * Discovery configs are shares like states and go the same way. From begin_snapshot to
 * end_snapshot the earlier declarations wait in previous_, where declared takes back those with
 * the same identity and end_snapshot ends the rest.
 */
#include "state.h"

#include <algorithm>

namespace wymqtt {
namespace {

// What a declaration replayed by its producer has in common with itself: the
// process, the producer, the keys and what it declared (its time aside).
std::string identity_of(const Declaration &d) {
  // The service's id is left out, as a replay may give the same declaration another one. The zero
  // bytes keep neighbouring fields from running together.
  std::string id = std::to_string(d.pid) + '/' + std::to_string(d.own_id);
  id.append(1, '\0').append(d.producer).append(1, '\0').append(d.path);
  for (const Key &k : d.keys)
    id.append(1, '\0')
        .append(k.name_space)
        .append(1, ':')
        .append(k.name)
        .append(1, static_cast<char>('0' + k.type))
        .append(1, static_cast<char>('0' + static_cast<int>(k.role)))
        .append(1, k.element ? 'e' : '-');
  // The payload counts only from its Source member on, so that two copies stamped at different
  // times compare equal.
  if (d.has_declared_state) {
    const std::string_view payload(d.declared_payload);
    const gsize after_time = payload.find(",\"Source\"");
    id.append(1, '\0').append(d.declared_suffix).append(1, '\0');
    if (after_time != std::string_view::npos) id.append(payload.substr(after_time));
  }
  return id;
}

}  // namespace

// dirty holds names, not messages: a change to a topic already queued needs no second entry.
void StateTable::mark_dirty(const std::string &topic, Retained &r) {
  if (r.dirty) return;
  r.dirty = true;
  dirty.push_back(topic);
}

void StateTable::set_share(Watched &w, const std::string &topic, std::string payload) {
  Retained &r = retained[topic];
  auto it = std::find_if(r.shares.begin(), r.shares.end(),
                         [&](const Retained::Share &s) { return s.owner == w.serial; });
  if (it == r.shares.end()) {
    r.shares.push_back({w.serial, {}, 0});
    it = std::prev(r.shares.end());
  }
  it->payload = std::move(payload);
  // Counts up even for a repeated payload, which makes this owner the latest on the topic.
  it->order = ++order_;
  w.topics.insert(topic);
  // The same message again (a discovery config, a repeated state) is not news.
  if (!r.clear && r.payload == it->payload) return;
  r.payload = it->payload;
  r.clear = false;
  mark_dirty(topic, r);
}

void StateTable::set_state(Watched &w, const std::string &topic, std::string payload) {
  set_share(w, topic, std::move(payload));
  if (!discovery_.enabled) return;
  for (DiscoveryConfig &c : instance_configs(discovery_, w.declaration, topic, root_))
    set_share(w, c.topic, std::move(c.payload));
}

// Asks instance_configs again with the same arguments as set_state, to learn which config topics
// to drop.
void StateTable::drop_state(Watched &w, const std::string &topic) {
  drop_share(w, topic);
  if (!discovery_.enabled) return;
  for (const DiscoveryConfig &c : instance_configs(discovery_, w.declaration, topic, root_))
    drop_share(w, c.topic);
}

void StateTable::drop_share(Watched &w, const std::string &topic) {
  w.topics.erase(topic);
  auto found = retained.find(topic);
  if (found == retained.end()) return;
  Retained &r = found->second;
  auto it = std::find_if(r.shares.begin(), r.shares.end(),
                         [&](const Retained::Share &s) { return s.owner == w.serial; });
  if (it == r.shares.end()) return;
  r.shares.erase(it);
  // The entry is kept though nobody owns it: the empty message that removes a retained one has
  // still to go out.
  if (r.shares.empty()) {
    r.clear = true;
    r.payload.clear();
    mark_dirty(topic, r);
    return;
  }
  // The topic holds the most recent state of the instances left on it.
  const auto latest = std::max_element(
      r.shares.begin(), r.shares.end(),
      [](const Retained::Share &a, const Retained::Share &b) { return a.order < b.order; });
  // Losing an older share changes nothing on the broker.
  if (latest->payload != r.payload) {
    r.payload = latest->payload;
    mark_dirty(topic, r);
  }
}

void StateTable::end(Watched &w) {
  // A copy, because drop_share erases from w.topics.
  const std::vector<std::string> topics(w.topics.begin(), w.topics.end());
  for (const std::string &topic : topics) drop_share(w, topic);
}

void StateTable::declared(Declaration declaration) {
  Watched w;
  w.identity = identity_of(declaration);
  const guint id = declaration.id;
  if (auto live = declarations_.find(id); live != declarations_.end()) {
    // Handed over again without a snapshot (the watch replayed by the daemon):
    // the same declaration stays as it is; another one under its id replaces it.
    if (live->second.identity == w.identity) return;
    // Must come before the erase, or the shares would stay under a serial nobody holds.
    end(live->second);
    declarations_.erase(live);
  }
  if (open_) {
    // The oldest first: a declaration the daemon's replay handed over before
    // the snapshot began is a newer copy of one already there.
    auto same = previous_.end();
    for (auto p = previous_.begin(); p != previous_.end(); ++p)
      if (p->identity == w.identity && (same == previous_.end() || p->serial < same->serial))
        same = p;
    if (same != previous_.end()) {
      // Declared again by the same producer: what it published still holds.
      same->declaration = std::move(declaration);
      // Moved whole, so its serial still matches its shares. The declared state is not published
      // here: it could be older than what the topic holds.
      declarations_.emplace(id, std::move(*same));
      previous_.erase(same);
      return;
    }
  }
  // Unlike an id, which another declaration can take over, a serial is not given twice.
  w.serial = ++serials_;
  w.declaration = std::move(declaration);
  auto [it, added] = declarations_.emplace(id, std::move(w));
  Watched &live = it->second;
  const Declaration &d = live.declaration;
  if (d.stateful && d.has_declared_state)
    set_state(live, root_ + d.path + d.declared_suffix, d.declared_payload);
  if (!d.stateful && discovery_.enabled) {
    DiscoveryConfig c = trigger_config(discovery_, d, root_);
    set_share(live, c.topic, std::move(c.payload));
  }
}

void StateTable::ended(guint id) {
  auto it = declarations_.find(id);
  if (it == declarations_.end()) return;
  end(it->second);
  declarations_.erase(it);
}

void StateTable::state(guint id, const ServiceEvent *event, bool matched) {
  auto it = declarations_.find(id);
  if (it == declarations_.end()) return;
  Watched &w = it->second;
  std::string topic = root_ + w.declaration.path + source_suffix(w.declaration, event);
  if (matched)
    set_state(w, topic, event_payload(w.declaration, event));
  else
    drop_state(w, topic);
}

const Declaration *StateTable::find(guint id) const {
  auto it = declarations_.find(id);
  return it == declarations_.end() ? nullptr : &it->second.declaration;
}

// Appends to previous_, so leftovers of a snapshot still open stay in it. The shares remain, so
// nothing is cleared yet.
void StateTable::begin_snapshot() {
  for (auto &[id, w] : declarations_) previous_.push_back(std::move(w));
  declarations_.clear();
  open_ = true;
}

void StateTable::end_snapshot() {
  for (Watched &w : previous_) end(w);
  previous_.clear();
  open_ = false;
  completed_ = true;
}

void StateTable::reconcile(const std::vector<std::string> &topics) {
  for (const std::string &topic : topics) {
    if (!topic.starts_with(root_) && !is_discovery_topic(discovery_, topic)) continue;
    // An entry already there has either a live share or its own clear.
    auto [it, added] = retained.try_emplace(topic);
    if (!added) continue;
    it->second.clear = true;
    mark_dirty(topic, it->second);
  }
}

void StateTable::mark_all_dirty() {
  dirty.clear();
  for (auto &[topic, r] : retained) {
    // Reset first, since mark_dirty skips a topic whose flag is set.
    r.dirty = false;
    mark_dirty(topic, r);
  }
}

}  // namespace wymqtt
