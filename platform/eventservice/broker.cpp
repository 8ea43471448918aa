// The in-process broker: producers, consumers, live declarations and
// subscriptions, and the one dispatcher thread that runs every callback.
//
// One mutex guards all of it. Every job is queued under that mutex in the same
// step that decides it (a send matches and queues its deliveries, an
// unsubscribe removes its id and queues its confirmation), which is what puts
// a confirmation after everything already queued for its id. Jobs run on the
// dispatcher with the mutex released.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "service_private.h"

// Lets producers send events to consumers inside one process. Opening a handle gives it a serial
// and starts the dispatcher if none runs; declarations, subscriptions and queued jobs all refer to
// handles by that serial. A send looks up candidate subscriptions in an index, tests each in full
// and queues one copy of the event per match; a new subscription also queues state requests to
// live declarations. The dispatcher takes jobs from one queue in order, so callbacks run one at a
// time. Closing a handle removes its records and jobs, and the dispatcher ends once the queue and
// both handle sets are empty. The C functions at the end check their arguments and forward to the
// single broker.
struct EventProducer {
  guint serial = 0;
  std::string name;
};

struct EventConsumer {
  guint serial = 0;
  std::string name;
};

namespace evs {
namespace {

// Held by shared pointer, because a queued state request or a prepare() under way may still use it
// after it has left the live map. Nothing in it changes once declare() has filed it, so it can be
// read without the mutex.
struct Declared {
  guint id = 0;
  guint producer = 0;
  std::shared_ptr<Schema> schema;
  std::vector<Value> values;
  std::vector<Property> properties;  // each callback and user data once

  // Events share the declaration's schema but get their own copy of the values. A value still
  // std::monostate here stays so in the event, and send() refuses the event until it is filled.
  std::unique_ptr<ServiceEvent> prepare() const {
    auto event = std::make_unique<ServiceEvent>();
    event->schema = schema;
    event->values = values;
    event->producer = producer;
    event->declaration = id;
    now(&event->seconds, &event->microseconds);
    return event;
  }
};

// The index keeps bare pointers to these, so one must leave the index before its last shared
// pointer goes. The entries must not change while it is filed: remove() finds its place again from
// them.
struct Subscription {
  guint id = 0;
  guint consumer = 0;
  EventDeliveryFunc callback = nullptr;
  gpointer user_data = nullptr;
  std::vector<SubscribeExpression::Entry> entries;
};

// Keys and values are pushed in step, so position i in the schema belongs to position i in the
// values. The id stays 0 until declare() gives one under the mutex. If three keys name the same
// property, it is stored once and its callback is asked once per state request.
std::shared_ptr<Declared> make_declared(const EventDeclaration &declaration, guint producer) {
  auto d = std::make_shared<Declared>();
  d->producer = producer;
  d->schema = std::make_shared<Schema>();
  for (const EventDeclaration::Key &k : declaration.keys) {
    d->schema->keys.push_back(k.shape);
    d->values.push_back(k.value);
    if (k.property &&
        std::find(d->properties.begin(), d->properties.end(), *k.property) == d->properties.end())
      d->properties.push_back(*k.property);
  }
  // Called after the last key is in, so that it sees all of them.
  d->schema->index_names();
  return d;
}

// Finds the subscriptions an event may match without testing every one. Each
// subscription is filed once, under one entry of its expression (the first with
// a text, else the first), by that entry's key name, namespace and text, each
// level also having a place for "any". An event looks up each of its keys by
// name, then by its namespace, then by the text of its value, going down only
// where some subscription is filed.
class SubscriptionIndex {
 public:
  void add(const Subscription *s) { slot(*s).push_back(s); }

  // The subscription must be filed: the result of find is erased unchecked.
  void remove(const Subscription *s) {
    List &list = slot(*s);
    list.erase(std::find(list.begin(), list.end(), s));
    if (!list.empty() || s->entries.empty()) return;
    // Drop the levels left empty.
    const SubscribeExpression::Entry &e = anchor(*s);
    // Empty levels go from the inside out, since each level's emptiness depends on the one below.
    // If the last subscription for key K, namespace N and text T goes, T leaves by_text, then N
    // leaves by_name_space, then K leaves keys_, each only if nothing else is filed there. The
    // list reference above is dead once its text is erased.
    auto k = keys_.find(e.key);
    ByNameSpace &n = k->second;
    auto ns = e.name_space ? n.by_name_space.find(*e.name_space) : n.by_name_space.end();
    ByText &t = e.name_space ? ns->second : n.any_name_space;
    if (e.text) t.by_text.erase(*e.text);
    if (e.name_space && t.empty()) n.by_name_space.erase(ns);
    if (n.empty()) keys_.erase(k);
  }

  // Appends each candidate once, for an event whose key names are distinct.
  void candidates(const ServiceEvent &event, EventTexts &texts,
                  std::vector<const Subscription *> &out) const {
    // A candidate has only met the entry it is filed under; send() still tests its whole
    // expression.
    out.insert(out.end(), all_.begin(), all_.end());
    const auto &keys = event.schema->keys;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (!keys[i].name) continue;
      auto k = keys_.find(keys[i].hashed_name());
      if (k == keys_.end()) continue;
      // Entries without a namespace accept the key in whichever namespace it has, so this place is
      // searched besides the exact one.
      add(k->second.any_name_space, i, texts, out);
      if (k->second.by_name_space.empty()) continue;
      auto ns = k->second.by_name_space.find(keys[i].hashed_name_space());
      if (ns != k->second.by_name_space.end()) add(ns->second, i, texts, out);
    }
  }

 private:
  using List = std::vector<const Subscription *>;
  // Subscriptions filed under one key and namespace: any_text for anchors that ask for no text,
  // by_text for those that do.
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
                  std::vector<const Subscription *> &out) {
    out.insert(out.end(), t.any_text.begin(), t.any_text.end());
    // The value's text is asked for only when some subscription here depends on one. A value
    // without a text can reach only the any_text list.
    if (t.by_text.empty()) return;
    std::optional<std::string_view> text = texts.at(i);
    if (!text) return;
    auto found = t.by_text.find(*text);
    if (found != t.by_text.end()) out.insert(out.end(), found->second.begin(), found->second.end());
  }

  // Needs at least one entry. With entries A (no text) and B (text x) the choice is B, which fewer
  // events reach; with no texts at all it is A. The choice depends on the entries alone, so add()
  // and remove() agree on it.
  static const SubscribeExpression::Entry &anchor(const Subscription &s) {
    auto it = std::find_if(s.entries.begin(), s.entries.end(),
                           [](const SubscribeExpression::Entry &e) { return e.text.has_value(); });
    return it != s.entries.end() ? *it : s.entries.front();
  }

  // Creates the levels that are missing, which is how add() makes room. An anchor with key K, no
  // namespace and text x gives keys_[K].any_name_space.by_text[x].
  List &slot(const Subscription &s) {
    if (s.entries.empty()) return all_;
    const SubscribeExpression::Entry &e = anchor(s);
    ByNameSpace &n = keys_[e.key];
    ByText &t = e.name_space ? n.by_name_space[*e.name_space] : n.any_name_space;
    return e.text ? t.by_text[*e.text] : t.any_text;
  }

  StringMap<ByNameSpace> keys_;
  List all_;  // empty expressions match every event
};

// What the dispatcher runs.
struct DeclarationComplete {
  EventDeclarationCompleteFunc callback;
  gpointer user_data;
  guint id;
};
struct Confirmation {
  EventDoneFunc callback;
  gpointer user_data;
  guint id;
};
// The job owns the event until run() releases it to the callback, so a delivery dropped by close()
// frees its event too.
struct Delivery {
  EventDeliveryFunc callback;
  gpointer user_data;
  std::unique_ptr<ServiceEvent> event;
};
// The shared pointers keep both sides readable after an undeclare or unsubscribe; whether an
// answer is still wanted is decided by live() when the job runs.
struct StateRequest {
  std::shared_ptr<const Declared> declaration;
  std::shared_ptr<const Subscription> subscription;
};

// Serials of the handles a job belongs to; 0 for none.
struct Owners {
  // A delivery carries only its consumer, so events already sent outlive their producer's close. A
  // state request carries both serials, and closing either handle drops it.
  guint producer = 0;
  guint consumer = 0;
  // Needs no handle kind, as producers and consumers draw their serials from one counter.
  bool include(guint serial) const { return producer == serial || consumer == serial; }
};

struct Job {
  Owners owners;
  std::variant<DeclarationComplete, Confirmation, Delivery, StateRequest> work;
};

// Callers hold mu_, which guards the counters. After 4294967295 the counter wraps to 0 and is
// stepped on to 1.
guint next_id(guint &counter) {
  if (++counter == 0) ++counter;  // 0 is refusal, never an id
  return counter;
}

// GLib ignores a NULL error here, so callers pass theirs on unchecked. The message is taken
// literally, not as a format.
void set_error(GError **error, EventErrorCode code, const gchar *message) {
  g_set_error_literal(error, EVENT_ERROR, code, message);
}

// Declared ahead of the class because its constructor's exit handler calls broker(). std::atexit
// takes a plain function, so that lambda can capture nothing, not even this.
class Broker;
Broker &broker();

// Of the private helpers, push(), on_dispatcher() and start_dispatcher() expect mu_ to be held,
// while live() takes it itself and would deadlock if called under it.
class Broker {
 public:
  Broker() {
    // No thread of ours is left running at exit; calls after this one still
    // work, but their callbacks never run.
    std::atexit([] { broker().stop(); });
  }

  // The thread is moved out under the mutex but joined without it, since the dispatcher needs mu_
  // to finish. A callback in progress is waited for; jobs still queued are not run. stopping_ is
  // never cleared, so no later open() starts another thread.
  void stop() {
    std::thread t;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      t = std::move(thread_);
    }
    work_cv_.notify_all();
    if (t.joinable()) {
      if (t.get_id() == std::this_thread::get_id())
        t.detach();  // exit() called from a callback
      else
        t.join();
    }
  }

  // The serial joins the live set in the same locked step that starts the dispatcher, so a new
  // dispatcher finds a handle and does not end at once. The caller owns the result until close().
  template <class Handle>
  Handle *open(const gchar *name) {
    auto handle = std::make_unique<Handle>();
    handle->name = name ? name : "";
    std::lock_guard lock(mu_);
    handle->serial = next_id(next_serial_);
    live_handles<Handle>().insert(handle->serial);
    start_dispatcher();
    return handle.release();
  }

  // Ends the handle's ids and drops its queued jobs. From another thread than
  // the dispatcher, also waits for a job of the handle that is running.
  template <class Handle>
  void close(Handle *handle) {
    std::unique_ptr<Handle> owned(handle);
    // Declared before the lock, so they are destroyed after it is released: what the dropped jobs
    // and records own is freed without mu_ held.
    std::deque<Job> dropped;
    std::vector<std::shared_ptr<const Declared>> declarations;
    std::vector<std::shared_ptr<const Subscription>> subscriptions;
    std::unique_lock lock(mu_);
    guint serial = handle->serial;
    live_handles<Handle>().erase(serial);
    if constexpr (std::is_same_v<Handle, EventProducer>) {
      std::erase_if(declarations_, [&](const auto &entry) {
        if (entry.second->producer != serial) return false;
        declarations.push_back(entry.second);
        return true;
      });
    } else {
      std::erase_if(subscriptions_, [&](const auto &entry) {
        if (entry.second->consumer != serial) return false;
        // The index finds the entry through the subscription itself, so this comes before the map
        // lets go of it.
        index_.remove(entry.second.get());
        subscriptions.push_back(entry.second);
        return true;
      });
    }
    // Stable, so the remaining jobs keep their order. With jobs owned by 5, 7, 5, 8, closing 5
    // leaves 7, 8 and moves the other two to dropped.
    auto kept = std::stable_partition(queue_.begin(), queue_.end(),
                                      [serial](const Job &j) { return !j.owners.include(serial); });
    std::move(kept, queue_.end(), std::back_inserter(dropped));
    queue_.erase(kept, queue_.end());
    // The dispatcher would be waiting here for its own job to end. For other threads, once this
    // returns no callback queued for the handle is running, so its user data may go.
    if (!on_dispatcher())
      idle_cv_.wait(lock, [&] { return !running_ || !running_->include(serial); });
    work_cv_.notify_all();  // the dispatcher may be done now
    // Dropping jobs may have emptied the queue, which wait_idle() waits for.
    idle_cv_.notify_all();
  }

  guint declare(EventProducer *producer, const EventDeclaration &declaration,
                EventDeclarationCompleteFunc callback, gpointer user_data) {
    std::shared_ptr<Declared> d = make_declared(declaration, producer->serial);
    std::lock_guard lock(mu_);
    // The record was built without the mutex, and the handle may have left the live set by now. A
    // declaration added after that would have no close() to remove it.
    if (!producers_.contains(producer->serial)) return 0;
    d->id = next_id(next_declaration_);
    declarations_.emplace(d->id, d);
    // The callback may run before this method returns, so it must take the id from its argument
    // and not from the caller's copy of the result.
    if (callback) push({{producer->serial, 0}, DeclarationComplete{callback, user_data, d->id}});
    return d->id;
  }

  guint register_from_template(EventProducer *producer, const gchar *name,
                               EventDeclarationCompleteFunc callback, gpointer user_data,
                               GList *values) {
    // A copy, so the values filled in below leave the template as it was. The inner block also
    // releases mu_ before declare(), which locks it again.
    EventDeclaration declaration;
    {
      std::lock_guard lock(mu_);
      auto it = templates_.find(name);
      if (it == templates_.end()) return 0;
      declaration = it->second;
    }
    // The list is flat: key name, pointer to the value, type code, repeated. Six nodes fill two
    // keys; with five, the second round finds no third node and returns 0 before anything is
    // declared. An empty list declares the template as it stands.
    for (GList *l = values; l; l = l->next) {
      if (!l->next || !l->next->next) return 0;  // not a whole triple
      auto key = static_cast<const gchar *>(l->data);
      gconstpointer value = l->next->data;
      guint type_code = GPOINTER_TO_UINT(l->next->next->data);
      l = l->next->next;
      EventDeclaration::Key *k = key ? declaration.find(key) : nullptr;
      // The type must equal the template's, because read_value() goes by the type code to read
      // what the pointer leads to.
      if (!k || k->shape.type != type_code || !value) return 0;
      k->value = read_value(type_code, value);
    }
    return declare(producer, declaration, callback, user_data);
  }

  // Accepts a live id of the handle: it stops matching now, and the
  // confirmation is queued behind everything already queued for it.
  gboolean undeclare(EventProducer *producer, guint id, EventDoneFunc callback,
                     gpointer user_data) {
    std::lock_guard lock(mu_);
    auto it = declarations_.find(id);
    // An unknown id and another producer's id are refused alike. After success, events prepared
    // from the declaration are refused by send(), while deliveries already queued still run.
    if (it == declarations_.end() || it->second->producer != producer->serial) return FALSE;
    declarations_.erase(it);
    if (callback) push({{producer->serial, 0}, Confirmation{callback, user_data, id}});
    return TRUE;
  }

  gboolean unsubscribe(EventConsumer *consumer, guint id, EventDoneFunc callback,
                       gpointer user_data) {
    std::lock_guard lock(mu_);
    auto it = subscriptions_.find(id);
    if (it == subscriptions_.end() || it->second->consumer != consumer->serial) return FALSE;
    // Leaves the index first, as erasing the map entry may free the subscription. Deliveries
    // already queued hold their own callback and user data, so they do not need it.
    index_.remove(it->second.get());
    subscriptions_.erase(it);
    if (callback) push({{0, consumer->serial}, Confirmation{callback, user_data, id}});
    return TRUE;
  }

  // Takes a reference under the mutex and builds the event outside it; an undeclare in between
  // cannot free the declaration. The caller owns the event.
  ServiceEvent *prepare(EventProducer *producer, guint id) {
    std::shared_ptr<const Declared> d;
    {
      std::lock_guard lock(mu_);
      auto it = declarations_.find(id);
      if (it == declarations_.end() || it->second->producer != producer->serial) return nullptr;
      d = it->second;
    }
    return d->prepare().release();
  }

  gboolean send(EventProducer *producer, const ServiceEvent &event, GError **error) {
    if (event.producer != producer->serial) {
      set_error(error, EVENT_ERROR_WRONG_PRODUCER, "The event belongs to another producer");
      return FALSE;
    }
    // Made before locking and shared by the index lookup and the full match.
    EventTexts texts(event);
    std::vector<const Subscription *> found;
    std::unique_lock lock(mu_);
    if (!declarations_.contains(event.declaration)) {
      set_error(error, EVENT_ERROR_NOT_DECLARED, "The event's declaration is no longer live");
      return FALSE;
    }
    // Checked before matching, so an incomplete event is refused even when nobody subscribes to
    // it.
    if (std::any_of(event.values.begin(), event.values.end(),
                    [](const Value &v) { return std::holds_alternative<std::monostate>(v); })) {
      set_error(error, EVENT_ERROR_UNSET_VALUES, "One or more keys have unset values");
      return FALSE;
    }
    index_.candidates(event, texts, found);
    // Deliveries are queued in the order the subscriptions were made. An event with two keys of
    // one name can bring up the same subscription twice; sorting puts the two side by side for
    // unique to remove.
    std::sort(found.begin(), found.end(),
              [](const Subscription *a, const Subscription *b) { return a->id < b->id; });
    found.erase(std::unique(found.begin(), found.end()), found.end());
    bool queued = false;
    for (const Subscription *s : found) {
      if (!matches(s->entries, event, texts)) continue;
      // Each match gets its own copy, so the event passed in stays the caller's.
      push({{0, s->consumer}, Delivery{s->callback, s->user_data, event.delivered_copy()}}, false);
      queued = true;
    }
    // Woken after the unlock, the dispatcher finds mu_ free instead of
    // sleeping again at once until the sender lets go of it.
    lock.unlock();
    // One wake-up is enough, as only the dispatcher waits on work_cv_. With no match there is
    // nothing to wake it for, and the send still succeeds.
    if (queued) work_cv_.notify_one();
    return TRUE;
  }

  // Every live declaration with state properties is asked for its state, for
  // the new subscription alone.
  guint subscribe(EventConsumer *consumer, const SubscribeExpression &expression,
                  EventDeliveryFunc callback, gpointer user_data) {
    auto s = std::make_shared<Subscription>();
    s->consumer = consumer->serial;
    s->callback = callback;
    s->user_data = user_data;
    s->entries = expression.entries;
    std::lock_guard lock(mu_);
    // As in declare(): a subscription added after its consumer's close would never be removed.
    if (!consumers_.contains(consumer->serial)) return 0;
    s->id = next_id(next_subscription_);
    subscriptions_.emplace(s->id, s);
    index_.add(s.get());
    // Queued in the step that files the subscription, so these state requests come ahead of
    // deliveries from later sends. The map's order makes them run by ascending declaration id.
    for (const auto &[id, d] : declarations_) {
      if (!d->properties.empty()) push({{d->producer, consumer->serial}, StateRequest{d, s}});
    }
    return s->id;
  }

  void register_template(const gchar *name, const EventDeclaration &declaration) {
    std::lock_guard lock(mu_);
    // A name used again replaces the template. Declarations already made from the old one hold
    // their own copies.
    templates_.insert_or_assign(name, declaration);
  }

  void clear_templates() {
    std::lock_guard lock(mu_);
    templates_.clear();
  }

  // A pause holds back queued jobs, not the one running, and jobs can still be queued meanwhile.
  // The wake-up matters on resume: those sent for jobs pushed during the pause left the dispatcher
  // asleep.
  void set_paused(bool paused) {
    {
      std::lock_guard lock(mu_);
      paused_ = paused;
    }
    work_cv_.notify_all();
  }

  EventServiceCounts counts() {
    std::lock_guard lock(mu_);
    EventServiceCounts c;
    c.producers = static_cast<guint>(producers_.size());
    c.consumers = static_cast<guint>(consumers_.size());
    c.declarations = static_cast<guint>(declarations_.size());
    c.subscriptions = static_cast<guint>(subscriptions_.size());
    // The job in progress has already left the queue, so it is added: two waiting and one running
    // count as three.
    c.queued = static_cast<guint>(queue_.size() + (running_ ? 1 : 0));
    c.dispatcher_running = dispatching_;
    return c;
  }

  gboolean wait_idle(gint64 timeout_us) {
    std::unique_lock lock(mu_);
    // A callback's own job counts as running, so waiting from the dispatcher could never succeed.
    if (on_dispatcher()) return FALSE;
    // A negative timeout becomes 0, which only tests the present state. While paused with jobs
    // queued, this waits out its time and returns FALSE.
    return idle_cv_.wait_for(lock, std::chrono::microseconds(std::max<gint64>(timeout_us, 0)),
                             [&] { return queue_.empty() && !running_; });
  }

 private:
  template <class Handle>
  std::unordered_set<guint> &live_handles() {
    if constexpr (std::is_same_v<Handle, EventProducer>)
      return producers_;
    else
      return consumers_;
  }

  // Under mu_. Without notify, the caller wakes the dispatcher once it has
  // released mu_.
  void push(Job job, bool notify = true) {
    queue_.push_back(std::move(job));
    if (notify) work_cv_.notify_one();
  }

  // A thread id may be reused after its thread has ended, so the stored one counts only while
  // dispatching_ is set.
  bool on_dispatcher() const {
    return dispatching_ && std::this_thread::get_id() == dispatcher_id_;
  }

  // Under mu_. A dispatcher that has ended is joined here or at exit: it may
  // end from inside one of its own jobs, where it cannot join itself.
  void start_dispatcher() {
    if (dispatching_ || stopping_) return;
    if (thread_.joinable()) thread_.join();  // it has ended and takes mu_ no more
    dispatching_ = true;
    thread_ = std::thread([this] { dispatch(); });
    // Set before mu_ is released. The new thread must take mu_ first, so no callback runs before
    // its id is known.
    dispatcher_id_ = thread_.get_id();
  }

  void dispatch() {
    std::unique_lock lock(mu_);
    for (;;) {
      // Wakes to stop, to run a job unless paused, or to end when no job and no handle is left. A
      // pause does not hold up the first or the last.
      work_cv_.wait(lock, [&] {
        return stopping_ || (!paused_ && !queue_.empty()) ||
               (queue_.empty() && producers_.empty() && consumers_.empty());
      });
      // An empty queue here means the last handle is gone; stopping leaves whatever is queued.
      if (stopping_ || queue_.empty()) break;
      {
        Job job = std::move(queue_.front());
        queue_.pop_front();
        // Set before the unlock, so close() and wait_idle() see the job although it is no longer
        // in the queue.
        running_ = job.owners;
        lock.unlock();
        run(job);
      }  // what the callback left is freed without the lock
      lock.lock();
      running_.reset();
      idle_cv_.notify_all();
    }
    // Cleared under the same hold of mu_ that decided to end, so an open() that follows sees it
    // and starts a new thread.
    dispatching_ = false;
    idle_cv_.notify_all();
  }

  void run(Job &job) {
    std::visit(
        [this]<class W>(W &w) {
          if constexpr (std::is_same_v<W, DeclarationComplete>) {
            w.callback(w.id, w.user_data);
          } else if constexpr (std::is_same_v<W, Confirmation>) {
            w.callback(w.id, w.user_data, nullptr);
          } else if constexpr (std::is_same_v<W, Delivery>) {
            // From here the callback owns the event.
            w.callback(w.event.release(), w.user_data);
          } else {
            answer_state_request(*w.declaration, *w.subscription);
          }
        },
        job.work);
  }

  // Holds only for the moment of the call, as either side may be ended once mu_ is released.
  bool live(const Declared &d, const Subscription &s) {
    std::lock_guard lock(mu_);
    return declarations_.contains(d.id) && subscriptions_.contains(s.id);
  }

  // Runs without mu_, so property callbacks may call the broker. Because they, or another thread,
  // may undeclare or unsubscribe meanwhile, live() is asked again before the delivery.
  void answer_state_request(const Declared &d, const Subscription &s) {
    if (!live(d, s)) return;
    std::unique_ptr<ServiceEvent> event = d.prepare();
    for (const Property &p : d.properties) p.callback(event.get(), p.user_data);
    // Unlike send(), which refuses unset values, a state answer goes out with the keys that were
    // filled. The texts and the match are then taken from this reduced event.
    std::unique_ptr<ServiceEvent> state = without_unset_keys(*event);
    EventTexts texts(*state);
    if (!matches(s.entries, *state, texts) || !live(d, s)) return;
    s.callback(state.release(), s.user_data);
  }

  // Builds a new schema, because the old one is shared with the declaration and must not lose
  // keys. With values 1, unset, 3, the result keeps positions 0 and 2, keys and values still in
  // step.
  static std::unique_ptr<ServiceEvent> without_unset_keys(const ServiceEvent &event) {
    std::unique_ptr<ServiceEvent> copy = event.delivered_copy();
    copy->schema = std::make_shared<Schema>();
    copy->values.clear();
    for (std::size_t i = 0; i < event.values.size(); ++i) {
      if (std::holds_alternative<std::monostate>(event.values[i])) continue;
      copy->schema->keys.push_back(event.schema->keys[i]);
      copy->values.push_back(event.values[i]);
    }
    return copy;
  }

  std::mutex mu_;
  std::condition_variable work_cv_;  // jobs queued, resumed, handles gone, stopping
  std::condition_variable idle_cv_;  // a job finished, the dispatcher ended
  std::thread thread_;
  std::thread::id dispatcher_id_;  // kept when stop() takes thread_
  bool dispatching_ = false;
  bool stopping_ = false;
  bool paused_ = false;
  std::deque<Job> queue_;
  // Empty between jobs; close() waits on it for its own serial, wait_idle() for any job.
  std::optional<Owners> running_;  // of the job running now

  std::unordered_set<guint> producers_;
  std::unordered_set<guint> consumers_;
  guint next_serial_ = 0;
  guint next_declaration_ = 0;
  guint next_subscription_ = 0;
  // Ordered by id, which subscribe() relies on for the order of its state requests.
  std::map<guint, std::shared_ptr<const Declared>> declarations_;
  std::map<guint, std::shared_ptr<const Subscription>> subscriptions_;
  SubscriptionIndex index_;
  StringMap<EventDeclaration> templates_;
};

// Built on the first call; a function-local static is initialised once even if several threads
// arrive together.
Broker &broker() {
  static NoDestructor<Broker> b;
  return b.value;
}

}  // namespace
}  // namespace evs

using evs::broker;
using evs::refused;

extern "C" EventProducer *event_producer_new(const gchar *name) noexcept {
  if (refused(__func__)) return nullptr;
  return broker().open<EventProducer>(name);
}

// Does not ask refused(), so a handle can still be closed when other calls are turned away. NULL
// is ignored.
extern "C" void event_producer_free(EventProducer *producer) noexcept {
  if (producer) broker().close(producer);
}

extern "C" EventConsumer *event_consumer_new(const gchar *name) noexcept {
  if (refused(__func__)) return nullptr;
  return broker().open<EventConsumer>(name);
}

extern "C" void event_consumer_free(EventConsumer *consumer) noexcept {
  if (consumer) broker().close(consumer);
}

// The callback may be NULL: the declaration is still made, and no completion job is queued.
extern "C" guint event_producer_declare_and_notify(EventProducer *producer,
                                                   EventDeclaration *declaration,
                                                   EventDeclarationCompleteFunc callback,
                                                   gpointer user_data) noexcept {
  if (refused(__func__) || !producer || !declaration) return 0;
  return broker().declare(producer, *declaration, callback, user_data);
}

extern "C" guint event_producer_register_and_notify_list(EventProducer *producer,
                                                         const gchar *template_name,
                                                         EventDeclarationCompleteFunc callback,
                                                         gpointer user_data,
                                                         GList *values) noexcept {
  if (refused(__func__) || !producer || !template_name) return 0;
  return broker().register_from_template(producer, template_name, callback, user_data, values);
}

extern "C" gboolean event_producer_undeclare_and_notify(EventProducer *producer,
                                                        guint declaration_id,
                                                        EventDoneFunc callback,
                                                        gpointer user_data) noexcept {
  if (refused(__func__) || !producer) return FALSE;
  return broker().undeclare(producer, declaration_id, callback, user_data);
}

// NULL when refused, or when the id is not a live one of this producer.
extern "C" ServiceEvent *event_producer_prepare_event(EventProducer *producer,
                                                      guint declaration_id) noexcept {
  if (refused(__func__) || !producer) return nullptr;
  return broker().prepare(producer, declaration_id);
}

extern "C" gboolean event_producer_send_event(EventProducer *producer, ServiceEvent *event,
                                              GError **error) noexcept {
  // Sets an error here too, so that each FALSE from this function comes with one.
  if (refused(__func__) || !producer || !event) {
    evs::set_error(error, EVENT_ERROR_FAILED, "The event was refused");
    return FALSE;
  }
  return broker().send(producer, *event, error);
}

extern "C" guint event_consumer_subscribe(EventConsumer *consumer, SubscribeExpression *expression,
                                          EventDeliveryFunc callback, gpointer user_data) noexcept {
  // A callback is required here, since deliveries call it without a check.
  if (refused(__func__) || !consumer || !expression || !callback) return 0;
  return broker().subscribe(consumer, *expression, callback, user_data);
}

extern "C" gboolean event_consumer_unsubscribe_and_notify(EventConsumer *consumer,
                                                          guint subscription_id,
                                                          EventDoneFunc callback,
                                                          gpointer user_data,
                                                          gpointer reserved) noexcept {
  (void)reserved;
  if (refused(__func__) || !consumer) return FALSE;
  return broker().unsubscribe(consumer, subscription_id, callback, user_data);
}

// Controls.

extern "C" gboolean event_service_register_template(const gchar *name,
                                                    const EventDeclaration *declaration) noexcept {
  // An empty name is refused like NULL. These controls do not ask refused().
  if (!name || !*name || !declaration) return FALSE;
  broker().register_template(name, *declaration);
  return TRUE;
}

extern "C" void event_service_clear_templates(void) noexcept {
  broker().clear_templates();
}

extern "C" void event_service_pause(void) noexcept {
  broker().set_paused(true);
}

extern "C" void event_service_resume(void) noexcept {
  broker().set_paused(false);
}

extern "C" void event_service_get_counts(EventServiceCounts *counts) noexcept {
  if (counts) *counts = broker().counts();
}

extern "C" gboolean event_service_wait_idle(gint64 timeout_us) noexcept {
  return broker().wait_idle(timeout_us);
}
