// The broker core: live declarations and subscriptions, the index that finds
// the subscriptions an event may match, state requests, templates, watches and
// ids. It decides; a Sink carries out. The in-process back-end calls it under
// its own lock and hands the sink's work to its dispatcher, the daemon calls
// it from its one loop and writes the sink's work to sockets. Not thread-safe
// by itself. Never installed.
#pragma once

#include <functional>
#include <list>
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
  std::vector<Property> properties;        // in-process: each callback and user data once
  StateCallback state;                     // in-process: answers with every instance
  std::vector<std::size_t> instance_keys;  // positions of the keys telling instances apart
  bool stateful = false;
  std::string producer_name;
  guint producer_pid = 0;
  guint producer = 0;  // the serial stamped on events prepared from it

  std::unique_ptr<ServiceEvent> prepare() const;
  // The declared keys with their declared values, unset where none.
  std::unique_ptr<ServiceEvent> keys() const;
  // The text telling the instance of values apart from the declaration's others.
  std::string instance_of(EventTexts &texts) const;
  // Names who produces its events, before the schema is shared.
  void set_origin(std::string name, guint pid);
  // Asks the producer for every instance's state, on the caller's thread;
  // taken: how many of its events the service had taken when it asked.
  std::vector<std::unique_ptr<ServiceEvent>> answer(guint64 taken) const;
};

struct Subscription {
  guint id = 0;
  Owner owner = 0;
  guint flags = 0;                       // EventSubscribeFlags
  EventDeliveryFunc callback = nullptr;  // in-process only
  gpointer user_data = nullptr;
  std::vector<SubscribeExpression::Entry> entries;
  // Where the index filed it: the entry, and its place in that entry's list
  // for removal in O(1).
  mutable std::size_t anchor = 0;
  mutable std::size_t filed_at = 0;
};

struct Watch {
  guint id = 0;
  Owner owner = 0;
  bool filtered = false;    // else every event
  bool with_state = false;  // replays carry each instance's state and end with a mark
  std::vector<SubscribeExpression::Entry> entries;
  // In-process only.
  EventWatchDeclaredFunc declared = nullptr;
  EventWatchEndedFunc ended = nullptr;
  EventWatchEventFunc event = nullptr;
  EventWatchReplayFunc replay = nullptr;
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
  // The event is the sender's, valid for the call only: a sink that keeps it
  // copies it, with the operation given.
  virtual void deliver(const Subscription &s, const ServiceEvent &event, guint operation) = 0;
  // An instance of d ended: event (Deleted) has its instance keys set and the
  // others unset, for subscriptions (at least one).
  virtual void deliver_deleted(const Declared &d, const std::vector<const Subscription *> &subs,
                               const ServiceEvent &event) = 0;
  virtual void request_state(const std::shared_ptr<const Declared> &d,
                             const std::shared_ptr<const Subscription> &s) = 0;
  virtual void watch_declared(const Watch &w, const Declared &d) = 0;
  virtual void watch_ended(const Watch &w, guint declaration_id, EventWatchEndReason reason) = 0;
  virtual void watch_event(const Watch &w, guint declaration_id, const ServiceEvent &event,
                           guint operation) = 0;
  // A watch with state has been told of every live declaration.
  virtual void watch_replayed(const Watch &w) = 0;
};

// For maps of many texts looked up mostly in vain: libstdc++ keeps each
// node's hash beside it for a hash that may throw, so that a look-up
// compares hashes along its bucket instead of hashing each text there again.
struct KeptHash : StringHash {
  using StringHash::operator();
  std::size_t operator()(std::string_view s) const noexcept(false) { return hash_of(s); }
};

// Finds the subscriptions an event may match without testing every one. Each
// subscription is filed once, under one entry of its expression, by that
// entry's key name, namespace and text, each level also having a place for
// "any". The entry is the most selective: of those with a text, the one whose
// value the fewest live subscriptions name, so that filters sharing a common
// value are filed under their other values. A value's subscriptions are
// weighed again each time the number naming it doubles, so that those filed
// while it looked rare move too (amortised O(1) a subscription). An event
// looks up each of its keys by name, then by its namespace, then by the text
// of its value, going down only where some subscription is filed.
class SubscriptionIndex {
  struct ByNameSpace;

 public:
  // The keys of one schema under whose names subscriptions are filed, for a
  // caller sending many events of it (a declaration's): made again once a
  // name is first filed or its last leaves.
  struct SchemaKeys {
    std::uint64_t made = 0;  // the index's names when made; 0: never
    std::vector<std::pair<std::size_t, const ByNameSpace *>> filed;
  };

  void add(const Subscription *s);
  void remove(const Subscription *s);
  // Whether any subscription is filed by a key name.
  bool names() const { return !keys_.empty(); }
  // Appends each candidate once, for an event whose key names are distinct;
  // keys, when given, are those of the event's schema as last found.
  void candidates(const ServiceEvent &event, EventTexts &texts,
                  std::vector<const Subscription *> &out, SchemaKeys *keys = nullptr) const;

 private:
  using Entry = SubscribeExpression::Entry;
  using List = std::vector<const Subscription *>;
  struct ByText {
    List any_text;
    std::unordered_map<std::string, List, KeptHash, StringEqual> by_text;
    bool empty() const { return any_text.empty() && by_text.empty(); }
  };
  struct ByNameSpace {
    ByText any_name_space;
    StringMap<ByText> by_name_space;
    bool empty() const { return any_name_space.empty() && by_name_space.empty(); }
  };
  // Of one valued place: how many live subscriptions name it, and how many
  // did when those filed there were last weighed.
  struct Named {
    std::size_t count = 0;
    std::size_t weighed = 0;
  };

  static void add(const ByText &t, std::size_t i, EventTexts &texts,
                  std::vector<const Subscription *> &out);
  // The key of mentions_ for a valued entry, valid until the next call.
  std::string_view place(const Entry &e) const;
  // How many live subscriptions name e's value.
  std::size_t named(const Entry &e) const;
  // The entry s is best filed under now.
  std::size_t choose(const Subscription &s) const;
  void file(const Subscription *s, std::size_t entry);
  void unfile(const Subscription *s);
  static void take_out(List &list, const Subscription *s);
  // Moves those filed under e that a rarer value of theirs now suits better.
  void weigh(const Entry &e);
  List &slot(const Entry &e);
  List *find(const Entry &e);

  // Finds the schema's keys filed by name into keys.
  void find_keys(const Schema &schema, SchemaKeys &keys) const;
  // A new value, never given before by any index, once keys_ gains or loses a name.
  void renamed();

  StringMap<ByNameSpace> keys_;
  std::uint64_t names_ = 0;
  List all_;  // empty expressions match every event
  StringMap<Named> mentions_;
  mutable std::string place_;
  std::vector<Named *> named_;  // of the entries of the one being added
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

  // Every live matching subscription and watch is handed the event. The
  // caller has checked the event's producer.
  gboolean send(const ServiceEvent &event, GError **error);

  // The answer to a state request, one instance: the keys set go, marked
  // Initialized, if they still match, to that subscription alone (0: to no
  // subscription, for a read). NULL when nothing is to be delivered. An
  // instance the service did not know is noted.
  std::unique_ptr<ServiceEvent> state_for(
      guint declaration_id, guint subscription_id, const ServiceEvent &answer,
      const std::vector<SubscribeExpression::Entry> *filter = nullptr);

  // Watches: told of every live declaration now (with the state of its
  // instances, for a watch with state), then of each change.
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
  const Watch *watching(guint id) const {
    auto it = watches_.find(id);
    return it == watches_.end() ? nullptr : it->second.get();
  }
  // A stateful declaration with an instance of which the core knows only
  // the declared values: a daemon that started again knows no more of a
  // replayed declaration until its producer sends or answers.
  bool state_unknown(guint declaration_id) const;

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
  // How many events of a stateful declaration the core has taken.
  guint64 taken(guint declaration_id) const {
    auto it = instances_.find(declaration_id);
    return it == instances_.end() ? 0 : it->second.taken;
  }
  const std::map<guint, std::shared_ptr<const Declared>> &live_declarations() const {
    return declarations_;
  }

 private:
  // The instances the core keeps of one declaration: last values by
  // instance text, and the texts from the one changed longest ago.
  struct Instances {
    struct Instance {
      std::vector<Value> values;
      std::list<std::string>::iterator changed;
      // Sent or answered, not only declared: a daemon that started again
      // knows a replayed declaration's declared values, not its state.
      bool known = false;
      glong seconds = 0;
      glong microseconds = 0;
    };
    StringMap<Instance> by_text;
    std::list<std::string> by_change;
    guint64 taken = 0;  // events sent
  };

  void ended(guint id, EventWatchEndReason reason);
  // Notes values as the latest of their instance; changed moves it last,
  // known tells it was sent or answered.
  void note(const Declared &d, const ServiceEvent &event, EventTexts &texts, bool changed,
            bool known = true);
  // Hands w the known state of each instance of d.
  void watch_state(const Watch &w, const Declared &d);
  // Tells subscribers that asked of every instance of d that ended.
  void deleted(const Declared &d);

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
  std::unordered_map<guint, Instances> instances_;  // of stateful declarations
  // Of each live declaration that sent, the keys of its schema in index_.
  std::unordered_map<guint, SubscriptionIndex::SchemaKeys> schema_keys_;
};

void set_error(GError **error, EventErrorCode code, const gchar *message) noexcept;

// FALSE with EVENT_ERROR_UNSET_VALUES when a key of event has no value.
bool all_set(const ServiceEvent &event, GError **error);
// A copy of event without its unset keys, as state goes to a subscriber.
std::unique_ptr<ServiceEvent> without_unset(const ServiceEvent &event);

}  // namespace evs
