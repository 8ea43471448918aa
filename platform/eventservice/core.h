// The broker core: live declarations and subscriptions, the index that finds
// the subscriptions an event may match, state requests, templates, watches and
// ids. It decides; a Sink carries out. The in-process back-end calls it under
// its own lock and hands the sink's work to its dispatcher, the daemon calls
// it from its one loop and writes the sink's work to sockets. Not thread-safe
// by itself. Never installed.
#pragma once

#include <functional>
#include <map>

#include "service_private.h"

namespace evs {

// Identifies a handle (producer, consumer, watch) to the back-end; the core
// only compares it. In-process it is the handle's serial, in the daemon the
// connection and the client's own id.
using Owner = std::uint64_t;

struct Declared {
  guint id = 0;
  Owner owner = 0;
  std::shared_ptr<Schema> schema;
  std::vector<Value> values;
  std::vector<Property> properties;  // in-process: each callback and user data once
  bool stateful = false;
  std::string producer_name;
  guint producer_pid = 0;
  guint producer = 0;  // the serial stamped on events prepared from it

  std::unique_ptr<ServiceEvent> prepare() const;
  // The declared keys with their declared values, unset where none.
  std::unique_ptr<ServiceEvent> keys() const;
};

struct Subscription {
  guint id = 0;
  Owner owner = 0;
  EventDeliveryFunc callback = nullptr;  // in-process only
  gpointer user_data = nullptr;
  std::vector<SubscribeExpression::Entry> entries;
  mutable std::size_t filed_at = 0;  // its place in the index's list, for removal in O(1)
};

struct Watch {
  guint id = 0;
  Owner owner = 0;
  bool filtered = false;  // else every event
  std::vector<SubscribeExpression::Entry> entries;
  // In-process only.
  EventWatchDeclaredFunc declared = nullptr;
  EventWatchEndedFunc ended = nullptr;
  EventWatchEventFunc event = nullptr;
  gpointer user_data = nullptr;
};

// The next id after counter, never 0 (refusal).
inline guint next_id(guint &counter) noexcept {
  if (++counter == 0) ++counter;
  return counter;
}

// Builds the core's record of a declaration; ids are given by Core::declare.
std::shared_ptr<Declared> make_declared(const EventDeclaration &declaration);

// What the core decides, carried out by the back-end in the order called.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void deliver(const Subscription &s, std::unique_ptr<ServiceEvent> event) = 0;
  virtual void request_state(const std::shared_ptr<const Declared> &d,
                             const std::shared_ptr<const Subscription> &s) = 0;
  virtual void watch_declared(const Watch &w, const Declared &d) = 0;
  virtual void watch_ended(const Watch &w, guint declaration_id, EventWatchEndReason reason) = 0;
  virtual void watch_event(const Watch &w, guint declaration_id,
                           std::unique_ptr<ServiceEvent> event) = 0;
};

// Finds the subscriptions an event may match without testing every one. Each
// subscription is filed once, under one entry of its expression (the first with
// a text, else the first), by that entry's key name, namespace and text, each
// level also having a place for "any". An event looks up each of its keys by
// name, then by its namespace, then by the text of its value, going down only
// where some subscription is filed.
class SubscriptionIndex {
 public:
  void add(const Subscription *s) {
    List &list = slot(*s);
    s->filed_at = list.size();
    list.push_back(s);
  }
  void remove(const Subscription *s);
  // Appends each candidate once, for an event whose key names are distinct.
  void candidates(const ServiceEvent &event, EventTexts &texts,
                  std::vector<const Subscription *> &out) const;

 private:
  using List = std::vector<const Subscription *>;
  struct ByText {
    List any_text;
    StringMap<List> by_text;
    bool empty() const { return any_text.empty() && by_text.empty(); }
  };
  struct ByNameSpace {
    ByText any_name_space;
    StringMap<ByText> by_name_space;
    bool empty() const { return any_name_space.empty() && by_name_space.empty(); }
  };

  static void add(const ByText &t, std::size_t i, EventTexts &texts,
                  std::vector<const Subscription *> &out);
  static const SubscribeExpression::Entry &anchor(const Subscription &s);
  List &slot(const Subscription &s);

  StringMap<ByNameSpace> keys_;
  List all_;  // empty expressions match every event
};

class Core {
 public:
  explicit Core(Sink &sink) : sink_(sink) {}

  // Gives d its id and makes it live; watches are told.
  guint declare(std::shared_ptr<Declared> d);
  // Makes it live under the id it had (a client replaying after a reconnect);
  // FALSE when that id is taken.
  bool declare_as(std::shared_ptr<Declared> d);
  // A live id of owner stops matching now; FALSE for any other id.
  bool undeclare(Owner owner, guint id, EventWatchEndReason reason = EVENT_WATCH_UNDECLARED);
  std::shared_ptr<const Declared> declared(guint id) const;

  // Gives s its id, makes it live and asks every stateful declaration for its
  // state, for s alone.
  guint subscribe(std::shared_ptr<Subscription> s);
  bool subscribe_as(std::shared_ptr<Subscription> s);
  bool unsubscribe(Owner owner, guint id);
  bool subscribed(guint id) const { return subscriptions_.contains(id); }

  // Every live matching subscription and watch gets a copy. The caller has
  // checked the event's producer.
  gboolean send(const ServiceEvent &event, GError **error);

  // The answer to a state request: the keys set go, if they still match, to
  // that subscription alone. NULL when nothing is to be delivered.
  std::unique_ptr<ServiceEvent> state_for(guint declaration_id, guint subscription_id,
                                          const ServiceEvent &answer) const;

  // Watches: told of every live declaration now, then of each change.
  guint watch(std::shared_ptr<Watch> w);
  void watch_as(std::shared_ptr<Watch> w);

  // The ids the next declare, subscribe or watch would give, for a caller
  // that files them before making them live.
  guint next_declaration_id();
  guint next_subscription_id();
  guint next_watch_id() { return next_id(next_watch_); }
  const Subscription *subscription(guint id) const {
    auto it = subscriptions_.find(id);
    return it == subscriptions_.end() ? nullptr : it->second.get();
  }
  void unwatch(guint id);

  // Ends every id of owner as if freed (or its process gone).
  void close_owner(Owner owner, EventWatchEndReason reason = EVENT_WATCH_UNDECLARED);

  // Forgets every live id, silently; templates and id counters stay.
  void clear();

  void register_template(std::string name, EventDeclaration declaration);
  void clear_templates() { templates_.clear(); }
  // The template's declaration with the listed (key, value, code) triples, or
  // nothing when the name or a triple does not fit.
  std::optional<EventDeclaration> from_template(std::string_view name, GList *values) const;

  guint declarations() const { return static_cast<guint>(declarations_.size()); }
  guint subscriptions() const { return static_cast<guint>(subscriptions_.size()); }
  guint64 events() const { return events_; }
  const std::map<guint, std::shared_ptr<const Declared>> &live_declarations() const {
    return declarations_;
  }

 private:
  void ended(guint id, EventWatchEndReason reason);

  Sink &sink_;
  guint next_declaration_ = 0;
  guint next_subscription_ = 0;
  guint next_watch_ = 0;
  guint64 events_ = 0;
  std::map<guint, std::shared_ptr<const Declared>> declarations_;
  std::map<guint, std::shared_ptr<const Subscription>> subscriptions_;
  std::map<guint, std::shared_ptr<const Watch>> watches_;
  SubscriptionIndex index_;
  StringMap<EventDeclaration> templates_;
};

void set_error(GError **error, EventErrorCode code, const gchar *message) noexcept;

// FALSE with EVENT_ERROR_UNSET_VALUES when a key of event has no value.
bool all_set(const ServiceEvent &event, GError **error);
// A copy of event without its unset keys, as state goes to a subscriber.
std::unique_ptr<ServiceEvent> without_unset(const ServiceEvent &event);

}  // namespace evs
