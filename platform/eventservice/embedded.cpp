// The in-process back-end: the broker core and the dispatcher in this process.
//
// One mutex guards the core and the handles. Every job is queued under that
// mutex in the same step that decides it (a send matches and queues its
// deliveries, an unsubscribe removes its id and queues its confirmation), which
// is what puts a confirmation after everything already queued for its id. Jobs
// run on the dispatcher with the mutex released.
#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <unordered_set>

#include "backend.h"
#include "core.h"
#include "dispatcher.h"

namespace evs {
namespace {

// Works as a two-step queue. A public method takes mu_ and calls core_, which reports its
// decisions through the private Sink methods (deliver, request_state, watch_declared and their
// like); these append jobs to pending_, and flush() passes them to the dispatcher before mu_ is
// let go. Client callbacks then run without mu_, so they may call back into this class. The lock
// order is mu_ first, then the dispatcher's own lock. Handles are known by serial, and one missing
// from live_ or watches_ is refused or merely freed.
class Embedded final : public Backend, private Sink {
 public:
  Embedded() {
    dispatcher();  // made before the fork handlers that lock it
    // The handlers hold mu_ across fork(), so the child's copy of core_ is not caught halfway
    // through another thread's change. Prepare handlers run in reverse order of registration, so
    // any that the dispatcher registered while being made run after this one, which keeps the lock
    // order. The lambdas capture nothing because pthread_atfork() takes plain function pointers.
    pthread_atfork([] { instance().lock_for_fork(); }, [] { instance().unlock_after_fork(false); },
                   [] { instance().unlock_after_fork(true); });
  }

  static Embedded &instance();

  const gchar *name() const noexcept override { return "embedded"; }
  const gchar *address() const noexcept override { return nullptr; }

  EventProducer *open_producer(const gchar *name) override { return open<EventProducer>(name); }
  void close(EventProducer *producer) override { close_handle(producer); }
  EventConsumer *open_consumer(const gchar *name) override { return open<EventConsumer>(name); }
  void close(EventConsumer *consumer) override { close_handle(consumer); }

  guint declare(EventProducer *producer, const EventDeclaration &declaration,
                EventDeclarationCompleteFunc callback, gpointer user_data) override {
    std::shared_ptr<Declared> d = make_declared(declaration);
    d->owner = d->producer = producer->serial;
    d->set_origin(producer->name, static_cast<guint>(getpid()));
    std::lock_guard lock(mu_);
    if (!live_.producers.contains(producer->serial)) return 0;
    guint id = core_.declare(std::move(d));
    if (callback)
      pending_.emplace_back(Owners{producer->serial, 0},
                            DeclarationComplete{callback, user_data, id});
    flush();
    return id;
  }

  guint register_from_template(EventProducer *producer, const gchar *name,
                               EventDeclarationCompleteFunc callback, gpointer user_data,
                               GList *values) override {
    std::optional<EventDeclaration> declaration;
    {
      // The lock ends with this block because declare() takes mu_ again, and one thread may not
      // lock a std::mutex twice. The declaration is a copy by then, so clearing the templates in
      // between does not affect it.
      std::lock_guard lock(mu_);
      declaration = core_.from_template(name, values);
    }
    return declaration ? declare(producer, *declaration, callback, user_data) : 0;
  }

  // Accepts a live id of the handle: it stops matching now, and the
  // confirmation is queued behind everything already queued for it.
  gboolean undeclare(EventProducer *producer, guint id, EventDoneFunc callback,
                     gpointer user_data) override {
    std::lock_guard lock(mu_);
    if (!core_.undeclare(producer->serial, id)) return FALSE;
    if (callback)
      pending_.emplace_back(Owners{producer->serial, 0}, Confirmation{callback, user_data, id});
    flush();
    return TRUE;
  }

  gboolean unsubscribe(EventConsumer *consumer, guint id, EventDoneFunc callback,
                       gpointer user_data) override {
    std::lock_guard lock(mu_);
    // From here no later send can match the id, but deliveries queued before still run, ahead of
    // the confirmation. With two deliveries waiting, the delivery callback runs twice and the
    // confirmation follows, so its user_data has to stay valid until then.
    if (!core_.unsubscribe(consumer->serial, id)) return FALSE;
    if (callback)
      pending_.emplace_back(Owners{0, consumer->serial}, Confirmation{callback, user_data, id});
    flush();
    return TRUE;
  }

  ServiceEvent *prepare(EventProducer *producer, guint id) override {
    std::shared_ptr<const Declared> d;
    {
      std::lock_guard lock(mu_);
      // The shared pointer keeps the declaration alive once mu_ is released, even if another
      // thread undeclares the id before prepare() is done.
      d = core_.declared(id);
    }
    if (!d || d->owner != producer->serial) return nullptr;
    return d->prepare().release();
  }

  gboolean send(EventProducer *producer, const ServiceEvent &event, GError **error) override {
    return send_event(producer, event, nullptr, error);
  }

  gboolean send_taken(EventProducer *producer, std::unique_ptr<ServiceEvent> event,
                      GError **error) override {
    // The reference stays good because moving a unique_ptr leaves the object where it is. The
    // event is used up even when the send fails, as send_event() then frees it on return.
    const ServiceEvent &sent = *event;
    return send_event(producer, sent, std::move(event), error);
  }

  guint subscribe(EventConsumer *consumer, const SubscribeExpression &expression, guint flags,
                  EventDeliveryFunc callback, gpointer user_data) override {
    std::shared_ptr<Subscription> s =
        new_subscription(*consumer, expression, flags, callback, user_data);
    std::lock_guard lock(mu_);
    if (!live_.consumers.contains(consumer->serial)) return 0;
    guint id = core_.subscribe(std::move(s));
    flush();
    return id;
  }

  // Asks each producer on this thread, so that it works inside a callback too.
  gboolean read_state(EventConsumer *consumer, const SubscribeExpression &filter, gint64 timeout_us,
                      GPtrArray *events, GError **error) override {
    const gint64 deadline = g_get_monotonic_time() + timeout_us;
    std::vector<std::pair<std::shared_ptr<const Declared>, guint64>> stateful;
    {
      std::lock_guard lock(mu_);
      if (!live_.consumers.contains(consumer->serial)) {
        set_error(error, EVENT_ERROR_FAILED, "The consumer is no longer live");
        return FALSE;
      }
      // A snapshot: the shared pointers keep the declarations alive and the taken counts are fixed
      // now. mu_ is then released, because the answers run client callbacks that may call the
      // service, and waiting with it held would block them.
      for (const auto &[id, d] : core_.live_declarations())
        if (d->stateful) stateful.emplace_back(d, core_.taken(id));
    }
    auto answers = read_answers(stateful, consumer->serial, deadline);
    std::lock_guard lock(mu_);
    for (const auto &[d, event] : answers)
      if (auto state = core_.state_for(d->id, 0, *event, &filter.entries))
        g_ptr_array_add(events, state.release());
    return TRUE;
  }

  gboolean register_template(const gchar *name, const EventDeclaration &declaration) override {
    std::lock_guard lock(mu_);
    core_.register_template(name, declaration);
    return TRUE;
  }

  void clear_templates() override {
    std::lock_guard lock(mu_);
    core_.clear_templates();
  }

  void counts(EventServiceCounts *c) override {
    {
      std::lock_guard lock(mu_);
      c->producers = static_cast<guint>(live_.producers.size());
      c->consumers = static_cast<guint>(live_.consumers.size());
      c->declarations = core_.declarations();
      c->subscriptions = core_.subscriptions();
    }
    c->queued = dispatcher().queued();
    c->dispatcher_running = dispatcher().running();
  }

  gboolean wait_idle(gint64 timeout_us) override { return dispatcher().wait_idle(timeout_us); }

  gboolean query_status(EventServiceStatus *status, GError **) override {
    std::lock_guard lock(mu_);
    status->clients = 1;
    status->declarations = core_.declarations();
    status->subscriptions = core_.subscriptions();
    status->events = core_.events();
    // Counts sends turned away for a full queue, one per send however many subscriptions the event
    // would have reached.
    status->drops = drops_;
    status->refusals = 0;
    return TRUE;
  }

  EventWatch *watch_new(const SubscribeExpression *filter, EventWatchDeclaredFunc declared,
                        EventWatchEndedFunc ended, EventWatchEventFunc event, bool with_state,
                        EventWatchReplayFunc replay, gpointer user_data, GError **) override {
    auto w = std::make_shared<Watch>();
    w->filtered = filter != nullptr;
    w->with_state = with_state;
    w->replay = replay;
    if (filter) w->entries = filter->entries;
    w->declared = declared;
    w->ended = ended;
    w->event = event;
    w->user_data = user_data;
    auto watch = std::make_unique<EventWatch>();
    std::lock_guard lock(mu_);
    watch->serial = next_id(next_serial_);
    w->owner = watch->serial;
    watches_.insert(watch->serial);
    dispatcher().open();
    // Appended before core_.watch(), so that the begin notice runs ahead of any notices the core
    // appends while it adds the watch; watch_replayed() appends the matching end.
    if (replay)
      pending_.emplace_back(Owners{0, watch->serial}, Call{[replay, user_data] {
                              replay(EVENT_WATCH_REPLAY_BEGIN, user_data);
                            }});
    watch->id = core_.watch(std::move(w));
    flush();
    return watch.release();
  }

  void watch_free(EventWatch *watch) override {
    std::unique_ptr<EventWatch> owned(watch);
    bool live;
    {
      std::lock_guard lock(mu_);
      // The watch leaves the core before its jobs are dropped, both under mu_, so no new job for
      // it can be queued behind the drop.
      live = watches_.erase(watch->serial) > 0;
      if (live) core_.unwatch(watch->id);
      dispatcher().drop(watch->serial);
    }
    // Called with mu_ free: it may wait for a running callback of the watch, and that callback may
    // itself need mu_ to finish.
    if (live) dispatcher().release(watch->serial);
  }

 private:
  template <class Handle>
  Handle *open(const gchar *name) {
    std::unique_ptr<Handle> handle = new_handle<Handle>(name);
    std::lock_guard lock(mu_);
    handle->serial = next_id(next_serial_);
    live_.of<Handle>().insert(handle->serial);
    dispatcher().open();
    return handle.release();
  }

  // Ends the handle's ids and drops its queued jobs. From another thread than
  // the dispatcher, also waits for a job of the handle that is running. A
  // handle inherited through fork() is no longer live here and only freed.
  template <class Handle>
  void close_handle(Handle *handle) {
    std::unique_ptr<Handle> owned(handle);
    bool live;
    {
      std::lock_guard lock(mu_);
      live = live_.of<Handle>().erase(handle->serial) > 0;
      if (live) core_.close_owner(handle->serial);
      // The flush comes before the drop because drop() looks at the dispatcher's queue, not at
      // pending_. Jobs that closing appended for other owners must go out, and those of this
      // handle must be swept up with the rest.
      flush();
      dispatcher().drop(handle->serial);
    }
    if (live) dispatcher().release(handle->serial);
  }

  // Under mu_: hands what the core decided to the dispatcher.
  void flush() { dispatcher().push(pending_); }

  // The event, when owned, goes to its last delivery itself; the others get
  // copies.
  gboolean send_event(EventProducer *producer, const ServiceEvent &event,
                      std::unique_ptr<ServiceEvent> owned, GError **error) {
    if (event.producer != producer->serial) {
      set_error(error, EVENT_ERROR_WRONG_PRODUCER, "The event belongs to another producer");
      return FALSE;
    }
    // Waits before mu_ is taken: running callbacks may need mu_, and it is they that make room.
    // One pass admits the whole send, however many deliveries it produces. In a callback there is
    // no wait, as the dispatcher would be waiting for itself.
    if (!dispatcher().wait_for_room()) {
      std::lock_guard lock(mu_);
      ++drops_;
      set_error(error, EVENT_ERROR_FAILED,
                "The service's queue is full: its callbacks have not kept up with the events sent");
      return FALSE;
    }
    std::lock_guard lock(mu_);
    const std::size_t first = pending_.size();
    // Set only around core_.send(), because deliver() recognises the event by its address. The
    // event has to stay whole until the core is done, since further subscriptions and watches may
    // still be matched against it or copied from it.
    taken_ = owned.get();
    gboolean sent = core_.send(event, error);
    taken_ = nullptr;
    if (owned) hand_over(std::move(owned), first);
    flush();
    return sent;
  }

  // Under mu_: the deliveries queued from first on that wait for the taken
  // event (those deliver left without one) get it, the last, or a copy.
  void hand_over(std::unique_ptr<ServiceEvent> event, std::size_t first) {
    // The latest delivery still waiting for an event. With three waiting, the first gets its copy
    // when the second is found, the second when the third is found, and the third gets the event
    // itself: two copies for three deliveries, none for one. The pointer holds because the loop
    // adds nothing to pending_.
    Delivery *last = nullptr;
    for (std::size_t i = first; i < pending_.size(); ++i) {
      auto *d = std::get_if<Delivery>(&pending_[i].work);
      if (!d || d->event) continue;
      if (last) last->event = event->delivered_copy(last_operation_);
      last = d;
    }
    if (!last) return;
    // Brings the moved event in line with delivered_copy(), which leaves these two fields out.
    // With producer 0, a consumer that tries to send the event on fails the owner check in
    // send_event().
    event->producer = 0;
    event->declaration = 0;
    event->operation = last_operation_;
    last->event = std::move(event);
  }

  void deliver(const Subscription &s, const ServiceEvent &event, guint operation) override {
    // The taken event is copied, or moved, once the core is done with it.
    const bool later = &event == taken_;
    // One field serves the whole send, so the core must pass the same operation for each delivery
    // of the taken event; hand_over() stamps the last value on them all.
    if (later) last_operation_ = operation;
    pending_.emplace_back(
        Owners{0, static_cast<guint>(s.owner)},
        Delivery{s.callback, s.user_data, later ? nullptr : event.delivered_copy(operation)});
  }

  void deliver_deleted(const Declared &, const std::vector<const Subscription *> &subs,
                       const ServiceEvent &event) override {
    for (const Subscription *s : subs)
      pending_.emplace_back(Owners{0, static_cast<guint>(s->owner)},
                            Delivery{s->callback, s->user_data, without_unset(event)});
  }

  void request_state(const std::shared_ptr<const Declared> &d,
                     const std::shared_ptr<const Subscription> &s) override {
    // Both handles own the job, so closing either one drops it. The shared pointers keep the
    // declaration and the subscription valid until it runs, and the taken count is read now, under
    // mu_, not when the producer is asked.
    pending_.emplace_back(
        Owners{d->producer, static_cast<guint>(s->owner)},
        Call{[this, d, s, taken = core_.taken(d->id)] { answer_state_request(*d, *s, taken); }});
  }

  void watch_declared(const Watch &w, const Declared &d) override {
    if (!w.declared) return;
    // The job runs later, when the declaration may be gone, so it carries a copy of the name and a
    // share of the keys. The struct given to the callback points into these and is valid only
    // during that call.
    std::shared_ptr<const ServiceEvent> keys = d.keys();
    pending_.emplace_back(Owners{0, static_cast<guint>(w.owner)},
                          Call{[f = w.declared, ud = w.user_data, id = d.id, name = d.producer_name,
                                pid = d.producer_pid, stateful = d.stateful, keys] {
                            EventWatchDeclaration declaration = {
                                id, name.c_str(),         pid, stateful, keys.get(),
                                id, own_program().c_str()};
                            f(&declaration, ud);
                          }});
  }

  void watch_replayed(const Watch &w) override {
    if (!w.replay) return;
    pending_.emplace_back(
        Owners{0, static_cast<guint>(w.owner)},
        Call{[f = w.replay, ud = w.user_data] { f(EVENT_WATCH_REPLAY_END, ud); }});
  }

  void watch_ended(const Watch &w, guint id, EventWatchEndReason reason) override {
    if (!w.ended) return;
    pending_.emplace_back(Owners{0, static_cast<guint>(w.owner)},
                          Call{[f = w.ended, ud = w.user_data, id, reason] { f(id, reason, ud); }});
  }

  void watch_event(const Watch &w, guint id, const ServiceEvent &event, guint operation) override {
    if (!w.event) return;
    pending_.emplace_back(Owners{0, static_cast<guint>(w.owner)},
                          WatchDelivery{w.event, w.user_data, id, event.delivered_copy(operation)});
  }

  // On the dispatcher: the producer's properties fill a prepared event, and
  // what they set goes to the subscription alone if it still matches.
  void answer_state_request(const Declared &d, const Subscription &s, guint64 taken) {
    {
      // Either side may have ended while the job waited in the queue. mu_ is released again before
      // the producer's properties are called, as they may use the service.
      std::lock_guard lock(mu_);
      if (!core_.declared(d.id) || !core_.subscribed(s.id)) return;
    }
    std::vector<std::unique_ptr<ServiceEvent>> answer = d.answer(taken);
    for (const auto &event : answer) {
      std::unique_ptr<ServiceEvent> state;
      {
        std::lock_guard lock(mu_);
        state = core_.state_for(d.id, s.id, *event);
      }
      if (state) s.callback(state.release(), s.user_data);
    }
  }

  void lock_for_fork() { mu_.lock(); }

  // In the child, the parent's handles and ids are forgotten: the handles
  // refuse from now on, and new ones start a dispatcher of the child's own.
  void unlock_after_fork(bool child) {
    // The queued callbacks belong to the parent, so the child must not run them. next_serial_ goes
    // on from the parent's value; starting over would give new handles the serials of inherited
    // ones, which would then pass for live.
    if (child) {
      core_.clear();
      live_.producers.clear();
      live_.consumers.clear();
      watches_.clear();
      pending_.clear();
    }
    mu_.unlock();
  }

  std::mutex mu_;
  Core core_{*this};
  std::vector<Job> pending_;  // decided, not yet handed to the dispatcher
  // Under mu_, while the core sends it: an event the back-end owns, and the
  // operation its deliveries carry.
  const ServiceEvent *taken_ = nullptr;
  guint last_operation_ = EVENT_OPERATION_NONE;
  LiveHandles live_;
  std::unordered_set<guint> watches_;
  // Shared by producers, consumers and watches. Owners::include() compares a serial with both
  // sides of a job, so a producer and a consumer with the same serial would drop each other's
  // jobs.
  guint next_serial_ = 0;
  guint64 drops_ = 0;
};

Embedded &Embedded::instance() {
  static NoDestructor<Embedded> e;
  return e.value;
}

}  // namespace

std::vector<std::pair<std::shared_ptr<const Declared>, std::unique_ptr<ServiceEvent>>> read_answers(
    const std::vector<std::pair<std::shared_ptr<const Declared>, guint64>> &declarations,
    guint consumer, gint64 deadline) {
  using Answers =
      std::vector<std::pair<std::shared_ptr<const Declared>, std::unique_ptr<ServiceEvent>>>;
  Answers out;
  // A callback cannot wait for jobs queued behind itself, so the answers are read here at once;
  // the deadline is not looked at on this path.
  if (dispatcher().in_callback()) {
    for (const auto &[d, taken] : declarations)
      for (auto &event : d->answer(taken)) out.emplace_back(d, std::move(event));
    return out;
  }
  // Held by shared_ptr between the waiting thread and the jobs, because a job may still run after
  // the wait has timed out and this function has returned.
  struct Collected {
    std::mutex mu;
    std::condition_variable done;
    std::vector<Answers> answers;
    std::vector<bool> read;
    std::size_t left;
  };
  auto c = std::make_shared<Collected>();
  c->answers.resize(declarations.size());
  c->read.resize(declarations.size());
  c->left = declarations.size();
  for (std::size_t i = 0; i < declarations.size(); ++i) {
    // Owned by both the producer and the consumer. If either is closed first the job is dropped,
    // left does not reach 0 and the wait lasts until the deadline.
    dispatcher().push(Job(Owners{declarations[i].first->producer, consumer},
                          Call{[c, i, d = declarations[i].first, taken = declarations[i].second] {
                            Answers mine;
                            for (auto &event : d->answer(taken))
                              mine.emplace_back(d, std::move(event));
                            std::lock_guard lock(c->mu);
                            c->answers[i] = std::move(mine);
                            c->read[i] = true;
                            if (--c->left == 0) c->done.notify_all();
                          }}));
  }
  std::unique_lock lock(c->mu);
  // Clamped to 0 once the deadline has passed: at 200 microseconds over, -200 becomes 0 and the
  // condition is merely checked. Without declarations left is 0 from the start, so there is no
  // wait.
  c->done.wait_for(
      lock, std::chrono::microseconds(std::max<gint64>(deadline - g_get_monotonic_time(), 0)),
      [&] { return c->left == 0; });
  // Still under c->mu, so a late job cannot write its slot meanwhile.
  for (std::size_t i = 0; i < declarations.size(); ++i) {
    if (!c->read[i]) {
      g_debug("State read: %s (pid %u) did not answer for declaration %u in time",
              declarations[i].first->producer_name.c_str(), declarations[i].first->producer_pid,
              declarations[i].first->id);
      continue;
    }
    for (auto &answer : c->answers[i]) out.push_back(std::move(answer));
  }
  return out;
}

Backend &embedded_backend() {
  return Embedded::instance();
}

}  // namespace evs
