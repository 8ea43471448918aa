// The event handler: one application's connection to the event service, with
// its declarations and subscriptions.
//
// Locking. `lock` guards the handles, tables, counts and flags of the record.
// It is held across calls into the event service where a window would
// otherwise open between reading a handle or record and using it; that is
// safe because the service never calls back from inside a call and never runs
// a callback while holding a lock of its own. Sending is the exception: the
// service may wait there for its callbacks to make room in its queue, and
// those callbacks may need `lock`. A send counts itself in flight instead,
// which keeps the producer open until it returns. Sends on one stateful
// declaration take a ticket under `lock` as they write its stored set and
// reach the service in ticket order, so that the events go out in the order
// of the state they leave behind. The completion waits hold
// only their side's wait mutex while they sleep, so that a confirmation can
// take `lock`. Lock order: `lock` before a wait mutex before a queue mutex.
//
// Records. Each declaration and subscription is a refcounted record whose
// first member is the public DeclarationDetails or SubscriptionDetails that
// the service hands back. The table holds one reference until the service
// confirms the id's removal (after which it calls nothing more with it); a
// waiter holds one while it waits, and a main-context delivery one until its
// notify has run. Ending a record (undeclare, unsubscribe, free) sets
// `ended`, from then on whatever the service still hands over for it is
// dropped: at once, or once it has drained (below).
// Records made by declaration_details_new and subscription_details_new have
// no handler and are none of these.
//
// Waits. A call from inside one of the service's callbacks never waits for a
// confirmation, since only that thread could deliver it; nor does one made
// once the process has begun to exit, when the service's thread is gone. The
// records are then released when the confirmations come.
//
// Draining. The service confirms a removal behind everything it matched to
// the id before. A subscription ended from a thread that may wait for both
// the service's thread and the subscription's context is left open until its
// confirmation has come and its context has run what it holds (within the
// bound), so that nothing matched before the call is lost. Ended from inside
// a callback or on its context's thread, which could not wait for that, it
// ends at once and what is still queued is dropped.
//
// Lifetime. The handler record is released by whichever comes last: the
// free, the last confirmation outstanding after it, or the last send in
// flight. Both decide under
// `lock`, and the `released` flag makes sure exactly one of them does it.

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "declared_set.h"
#include "event_service.h"
#include "lock.h"
#include "log.h"
#include "private.h"
#include "state_instances.h"
#include "value_type.h"
#include "wy_event_element_item_private.h"
#include "wy_event_key_value_set_private.h"
#include "wypackage.h"

namespace {

using HandlerLock = wy::Lock<GRecMutex>;
using WaitLock = wy::Lock<GMutex>;

constexpr gint64 kConfirmationWait = 2 * G_TIME_SPAN_SECOND;
// Events one dispatch of a main-context delivery hands over before it lets
// the context's other sources run.
constexpr int kDispatchBatch = 64;

// A refused declaration or subscription: WY_EVENT_ERROR_UNAVAILABLE with the
// service's words when it could not reach its daemon, else code and message.
gboolean unavailable_or(GError **error, WYEventErrorCode code, const gchar *message) noexcept {
  wy::ErrorPtr why(event_service_take_error());
  if (g_error_matches(why.get(), EVENT_ERROR, EVENT_ERROR_UNREACHABLE))
    return wy::fail(error, WY_EVENT_ERROR_UNAVAILABLE, why->message);
  return wy::fail(error, code, message);
}

using DeclarationPtr = std::unique_ptr<EventDeclaration, wy::Deleter<event_declaration_free>>;
using ExpressionPtr = std::unique_ptr<SubscribeExpression, wy::Deleter<subscribe_expression_free>>;
using ServiceEventPtr = std::unique_ptr<ServiceEvent, wy::Deleter<event_free>>;
using ListPtr = std::unique_ptr<GList, wy::Deleter<g_list_free>>;

// Depth of the service's callbacks into this library on the current thread,
// and of main-context deliveries to the application.
thread_local int callback_depth = 0;
thread_local int delivery_depth = 0;

struct InServiceCallback {
  InServiceCallback() noexcept { ++callback_depth; }
  ~InServiceCallback() { --callback_depth; }
  InServiceCallback(const InServiceCallback &) = delete;
  InServiceCallback &operator=(const InServiceCallback &) = delete;
};

gint exiting = 0;

// Registered once, right after the first handle is opened: the service sets
// up its own exit hook on first use, and hooks run in reverse order, so ours
// runs before the service stops its thread. Hooks that run after ours (those
// registered before the first handle) find `exiting` set.
void watch_exit() noexcept {
  static gsize registered = 0;
  if (g_once_init_enter(&registered)) {
    std::atexit([] { g_atomic_int_set(&exiting, 1); });
    g_once_init_leave(&registered, 1);
  }
}

bool may_wait() noexcept {
  return callback_depth == 0 && !g_atomic_int_get(&exiting);
}

// The constructors of the exported records make these too, with `in_handler`
// FALSE, so that a callback can always tell a record of its own from one of
// a handler's tables.
struct Declaration {
  DeclarationDetails details;  // first: the service's user data
  gboolean in_handler;
  gint refs;           // less one: zero-filled records start with one
  gint ended;          // atomic
  gint asked;          // atomic: its removal has been asked of the service
  gboolean confirmed;  // under undeclare_mutex
  // Send order of a stateful declaration in a handler: the next ticket
  // (under `lock`) and the one whose turn it is (under send_mutex).
  guint64 send_ticket;
  guint64 send_turn;
  guint64 sends_taken;  // under send_mutex: sends the service took, states written
  GMutex send_mutex;
  GCond send_cond;
  // Of a stateful declaration in a handler, under `lock`: the state of each
  // instance, written once the service has accepted a send.
  wy::StateInstances *instances;
  gboolean warned_forgotten;
};

struct Subscription {
  SubscriptionDetails details;  // first: the service's user data
  gboolean in_handler;
  gint refs;           // less one: zero-filled records start with one
  gint ended;          // atomic; set under queue_mutex when delivering to a context
  gint asked;          // atomic: its removal has been asked of the service
  gint draining;       // atomic: an ender waits for what was matched before it
  gboolean confirmed;  // under unsubscribe_mutex
  // Delivery through a main context; all NULL otherwise.
  GMainContext *context;
  GSource *source;
  GDestroyNotify notify;
  GMutex queue_mutex;
  GQueue queue;  // WYEvents for the context's thread
  // Under queue_mutex: the thread running a callback of it, and the enders
  // on other threads waiting for that callback to return.
  GThread *running;
  guint idle_waiters;
  GCond idle_cond;
};

void fill_declaration(DeclarationDetails *d, const WYEventKeyValueSet *set, gboolean keeps_state,
                      WYDeclarationCompleteCallback callback, gpointer user_data) noexcept {
  d->keeps_state = keeps_state;
  d->key_value_set = set ? wy_event_key_value_set_copy(set) : nullptr;
  d->callback = callback;
  d->user_data = user_data;
}

// References through std::atomic_ref, which ThreadSanitizer sees (GLib's own
// refcount functions are out of its sight).
template <class R>
R *ref(R *r) noexcept {
  std::atomic_ref<gint>(r->refs).fetch_add(1, std::memory_order_relaxed);
  return r;
}

void finalize(Declaration *d) noexcept {
  std::unique_ptr<wy::StateInstances> instances(d->instances);
  if (d->in_handler) {
    wy::annotate_destroyed(&d->send_mutex);
    g_mutex_clear(&d->send_mutex);
    g_cond_clear(&d->send_cond);
  }
  wy_event_key_value_set_free(d->details.key_value_set);
  g_slice_free(Declaration, d);
}

void finalize(Subscription *s) noexcept {
  if (s->source) {
    g_source_destroy(s->source);
    g_source_unref(s->source);
    g_main_context_unref(s->context);
    g_queue_clear_full(&s->queue, [](gpointer e) { wy_event_free(static_cast<WYEvent *>(e)); });
    wy::annotate_destroyed(&s->queue_mutex);
    g_mutex_clear(&s->queue_mutex);
    g_cond_clear(&s->idle_cond);
  }
  g_slice_free(Subscription, s);
}

template <class R>
void unref(R *r) noexcept {
  if (std::atomic_ref<gint>(r->refs).fetch_sub(1, std::memory_order_acq_rel) == 0) finalize(r);
}

template <class R>
struct Unref {
  void operator()(R *r) const noexcept { unref(r); }
};
using DeclarationRef = std::unique_ptr<Declaration, Unref<Declaration>>;
using SubscriptionRef = std::unique_ptr<Subscription, Unref<Subscription>>;

// Marks the record ended; TRUE for the one call that did. A context delivery
// is woken to drop what it holds and run its notify.
bool end(Declaration *d) noexcept {
  return g_atomic_int_compare_and_exchange(&d->ended, 0, 1);
}

bool end(Subscription *s) noexcept {
  if (!s->source) return g_atomic_int_compare_and_exchange(&s->ended, 0, 1);
  WaitLock queue(&s->queue_mutex);
  if (!g_atomic_int_compare_and_exchange(&s->ended, 0, 1)) return false;
  g_source_set_ready_time(s->source, 0);
  return true;
}

template <class R>
bool ended(const R *r) noexcept {
  return g_atomic_int_get(&r->ended) != 0;
}

// Whether the caller is the thread that runs context's callbacks: the one
// iterating it now, the one whose thread-default context it is, or, for the
// global default context, the main thread.
bool on_context_thread(GMainContext *context) noexcept {
  if (g_main_context_is_owner(context)) return true;
  if (GMainContext *own = g_main_context_get_thread_default()) return own == context;
  return context == g_main_context_default() && gettid() == getpid();
}

// Whether an end of s called on this thread waits for what the service
// matched to it before.
bool drains(const Subscription *s) noexcept {
  return may_wait() && delivery_depth == 0 && (!s->source || !on_context_thread(s->context));
}

bool draining(const Declaration *) noexcept {
  return false;
}

bool draining(const Subscription *s) noexcept {
  return g_atomic_int_get(&s->draining) != 0;
}

template <class R>
bool asked(const R *r) noexcept {
  return g_atomic_int_get(&r->asked) != 0;
}

// The service has accepted the record's removal: a declaration ends now, a
// subscription too unless this caller lets it drain.
void begin_end(Declaration *d) noexcept {
  g_atomic_int_set(&d->asked, 1);
  end(d);
}

void begin_end(Subscription *s) noexcept {
  g_atomic_int_set(&s->asked, 1);
  if (drains(s))
    g_atomic_int_set(&s->draining, 1);
  else
    end(s);
}

// The main-context side of subscribe_full: hands the queued events to the
// callback on the context's thread; once the subscription has ended, drops
// the rest, runs the notify and goes.
struct DeliverySource {
  GSource source;
  Subscription *subscription;
};

void finish_delivery(Subscription *s) noexcept {
  GQueue left = G_QUEUE_INIT;
  {
    WaitLock queue(&s->queue_mutex);
    std::swap(left, s->queue);
  }
  g_queue_clear_full(&left, [](gpointer e) { wy_event_free(static_cast<WYEvent *>(e)); });
  if (s->notify) s->notify(s->details.user_data);
  unref(s);  // the delivery's own reference
}

gboolean dispatch_delivery(GSource *source, GSourceFunc, gpointer) noexcept {
  Subscription *s = reinterpret_cast<DeliverySource *>(source)->subscription;
  for (int n = 0; n < kDispatchBatch; n++) {
    WYEvent *event;
    {
      WaitLock queue(&s->queue_mutex);
      if (n > 0) {
        s->running = nullptr;
        if (s->idle_waiters) g_cond_broadcast(&s->idle_cond);
      }
      if (ended(s)) {
        queue.unlock();
        finish_delivery(s);
        return G_SOURCE_REMOVE;
      }
      event = static_cast<WYEvent *>(g_queue_pop_head(&s->queue));
      // Under the mutex, so that a delivery's wake-up is never lost.
      if (!event) {
        g_source_set_ready_time(source, -1);
        return G_SOURCE_CONTINUE;
      }
      // Marked under the same mutex as `ended` is tested, so that an ender
      // on another thread either stops this callback or waits for it.
      s->running = g_thread_self();
    }
    const guint id = g_atomic_int_get(&s->details.subscription_id);
    delivery_depth++;
    if (s->details.callback)
      s->details.callback(id, event, s->details.user_data);
    else
      wy_event_free(event);
    delivery_depth--;
  }
  WaitLock queue(&s->queue_mutex);
  s->running = nullptr;
  if (s->idle_waiters) g_cond_broadcast(&s->idle_cond);
  return G_SOURCE_CONTINUE;
}

// After the record's removal is confirmed: waits until a callback of it that
// runs on another thread has returned and, while it drains, until its context
// has run every event still queued; or until the deadline has passed. A
// callback that ends its own subscription is not waited for. Caller holds no
// handler lock.
void wait_idle(Declaration *, gint64) noexcept {}

void wait_idle(Subscription *s, gint64 deadline) noexcept {
  if (!s->source) return;
  WaitLock queue(&s->queue_mutex);
  if (s->running == g_thread_self()) return;
  s->idle_waiters++;
  while ((s->running || (!ended(s) && !g_queue_is_empty(&s->queue))) &&
         queue.wait_until(&s->idle_cond, deadline)) {
  }
  s->idle_waiters--;
}

GSourceFuncs delivery_funcs = {nullptr, nullptr, dispatch_delivery, nullptr, nullptr, nullptr};

Declaration *new_declaration(WYEventHandler *h, const WYEventKeyValueSet *set, gboolean keeps_state,
                             WYDeclarationCompleteCallback callback, gpointer user_data) noexcept {
  auto *d = g_slice_new0(Declaration);
  fill_declaration(&d->details, set, keeps_state, callback, user_data);
  d->details.handler = h;
  d->in_handler = TRUE;
  g_mutex_init(&d->send_mutex);
  g_cond_init(&d->send_cond);
  wy::annotate_created(&d->send_mutex);
  return d;
}

Subscription *new_subscription(WYEventHandler *h, WYSubscriptionCallback callback,
                               gpointer user_data, GMainContext *context,
                               GDestroyNotify notify) noexcept {
  auto *s = g_slice_new0(Subscription);
  s->details.callback = callback;
  s->details.user_data = user_data;
  s->details.handler = h;
  s->in_handler = TRUE;
  if (context) {
    s->context = g_main_context_ref(context);
    s->notify = notify;
    g_mutex_init(&s->queue_mutex);
    g_cond_init(&s->idle_cond);
    wy::annotate_created(&s->queue_mutex);
    s->source = g_source_new(&delivery_funcs, sizeof(DeliverySource));
    reinterpret_cast<DeliverySource *>(s->source)->subscription = ref(s);
    g_source_set_name(s->source, "wyevent delivery");
  }
  return s;
}

// What differs between the producer side (declarations) and the consumer side
// (subscriptions) of a handler; the lifecycle code below serves both.
struct DeclarationSide {
  using Handle = EventProducer;
  using Record = Declaration;
  static constexpr const gchar *kNameFormat = "%s Producer";
  static constexpr WYEventErrorCode kCode = WY_EVENT_ERROR_UNDECLARE;
  static constexpr const gchar *kNoHandle = "No declarations have been registered";
  static constexpr const gchar *kRefused = "No such declaration";
  static constexpr const gchar *kRemoval = "event_producer_undeclare_and_notify";

  static Handle *&handle(WYEventHandler *h) { return h->producer; }
  static GHashTable *&table(WYEventHandler *h) { return h->declarations; }
  static guint &count(WYEventHandler *h) { return h->declaration_count; }
  static GMutex &mutex(WYEventHandler *h) { return h->undeclare_mutex; }
  static GCond &cond(WYEventHandler *h) { return h->undeclare_cond; }
  static gboolean &waiters(WYEventHandler *h) { return h->undeclare_pending; }

  static Handle *open(const gchar *name) {
    return wy::called("event_producer_new", name, event_producer_new(name));
  }
  static void close(Handle *handle) {
    WY_DEBUG("event_producer_free");
    event_producer_free(handle);
  }
  static gboolean request_removal(Handle *handle, guint id, WYEventHandler *h) {
    return wy::called(kRemoval, id,
                      event_producer_undeclare_and_notify(
                          handle, id, wy_event_handler_undeclare_complete_callback, h));
  }
  // Under `lock`: a producer that sends in flight still use is left for the
  // last of them to close (NULL back).
  static Handle *unless_in_use(WYEventHandler *h, Handle *handle) {
    if (!handle || h->sends_in_flight == 0) return handle;
    h->closing_producers = g_slist_prepend(h->closing_producers, handle);
    return nullptr;
  }
};

struct SubscriptionSide {
  using Handle = EventConsumer;
  using Record = Subscription;
  static constexpr const gchar *kNameFormat = "%s Consumer";
  static constexpr WYEventErrorCode kCode = WY_EVENT_ERROR_UNSUBSCRIBE;
  static constexpr const gchar *kNoHandle = "No subscriptions have been registered";
  static constexpr const gchar *kRefused = "No such subscription";
  static constexpr const gchar *kRemoval = "event_consumer_unsubscribe_and_notify";

  static Handle *&handle(WYEventHandler *h) { return h->consumer; }
  static GHashTable *&table(WYEventHandler *h) { return h->subscriptions; }
  static guint &count(WYEventHandler *h) { return h->subscription_count; }
  static GMutex &mutex(WYEventHandler *h) { return h->unsubscribe_mutex; }
  static GCond &cond(WYEventHandler *h) { return h->unsubscribe_cond; }
  static gboolean &waiters(WYEventHandler *h) { return h->unsubscribe_pending; }

  static Handle *open(const gchar *name) {
    return wy::called("event_consumer_new", name, event_consumer_new(name));
  }
  static void close(Handle *handle) {
    WY_DEBUG("event_consumer_free");
    event_consumer_free(handle);
  }
  static gboolean request_removal(Handle *handle, guint id, WYEventHandler *h) {
    return wy::called(kRemoval, id,
                      event_consumer_unsubscribe_and_notify(
                          handle, id, wy_event_handler_unsubscribe_complete_callback, h, nullptr));
  }
  static Handle *unless_in_use(WYEventHandler *, Handle *handle) { return handle; }
};

// Opens the side's handle and table where they are missing. A NULL handle
// stays NULL: the operation under way fails at the service and the next
// setup tries again.
template <class Side>
void setup(WYEventHandler *h) {
  HandlerLock guard(&h->lock);
  if (!Side::handle(h)) {
    wy::GCharPtr name(g_strdup_printf(Side::kNameFormat, h->app_name));
    Side::handle(h) = Side::open(name.get());
    if (Side::handle(h)) watch_exit();
  }
  if (!Side::table(h))
    Side::table(h) = g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr, [](gpointer r) {
      unref(static_cast<typename Side::Record *>(r));
    });
}

template <class Side>
typename Side::Record *lookup(WYEventHandler *h, guint id) {
  return Side::table(h) ? static_cast<typename Side::Record *>(
                              g_hash_table_lookup(Side::table(h), GUINT_TO_POINTER(id)))
                        : nullptr;
}

// Under `lock` (which a confirmation holds too): the record's id is confirmed.
template <class Side>
void mark_confirmed(WYEventHandler *h, typename Side::Record *r, bool drop_reference = false) {
  WaitLock wait(&Side::mutex(h));
  r->confirmed = TRUE;
  if (Side::waiters(h)) g_cond_broadcast(&Side::cond(h));
  // Under the waiters' mutex: a waiter holds a reference of its own until it
  // wakes, so the last one, and with it the record's context, goes on the
  // waiter's thread before its call returns.
  if (drop_reference) unref(r);
}

// A side taken out of the record, to be closed once `lock` is released:
// closing may wait for a callback of that handle, and a callback may wait for
// `lock`. The table goes after the handle, when nothing can use its records.
template <class Side>
struct Detached {
  typename Side::Handle *handle = nullptr;
  GHashTable *table = nullptr;

  void close() {
    if (handle) Side::close(std::exchange(handle, nullptr));
    if (table) g_hash_table_destroy(std::exchange(table, nullptr));
  }
};

// Caller holds `lock`. Records still in the table (their ids counted out by
// confirmations of other ids) end with the handle.
template <class Side>
Detached<Side> detach_side(WYEventHandler *h) {
  Detached<Side> side{Side::unless_in_use(h, std::exchange(Side::handle(h), nullptr)),
                      std::exchange(Side::table(h), nullptr)};
  if (side.table) {
    GHashTableIter it;
    gpointer r;
    g_hash_table_iter_init(&it, side.table);
    while (g_hash_table_iter_next(&it, nullptr, &r)) {
      end(static_cast<typename Side::Record *>(r));
      mark_confirmed<Side>(h, static_cast<typename Side::Record *>(r));
    }
  }
  return side;
}

// Waits until every record is confirmed or the deadline has passed.
template <class Side>
void wait_confirmed(WYEventHandler *h, typename Side::Record *const *records, size_t n,
                    gint64 deadline) {
  WaitLock wait(&Side::mutex(h));
  Side::waiters(h)++;
  bool in_time = true;
  for (size_t i = 0; in_time && i < n; i++)
    while (in_time && !records[i]->confirmed) in_time = wait.wait_until(&Side::cond(h), deadline);
  Side::waiters(h)--;
}

// Asks the service to remove one id and, unless it may not, waits at most
// two seconds for that id's confirmation (and a draining subscription's
// context). TRUE once the service has accepted, confirmed or not. From the
// moment it returns, nothing more runs for the id.
template <class Side>
gboolean remove_and_wait(WYEventHandler *h, guint id, GError **error) {
  HandlerLock guard(&h->lock);
  auto *handle = Side::handle(h);
  if (!handle) {
    WY_DEBUG("%s(%u): %s", Side::kRemoval, id, Side::kNoHandle);
    return wy::fail(error, Side::kCode, Side::kNoHandle);
  }
  if (!Side::request_removal(handle, id, h)) return wy::fail(error, Side::kCode, Side::kRefused);
  typename Side::Record *found = lookup<Side>(h, id);
  if (!found) return TRUE;
  begin_end(found);
  std::unique_ptr<typename Side::Record, Unref<typename Side::Record>> record(ref(found));
  // The confirmation needs `lock`; from here on only the wait mutex is held.
  guard.unlock();
  if (may_wait()) {
    const gint64 deadline = g_get_monotonic_time() + kConfirmationWait;
    wait_confirmed<Side>(h, &found, 1, deadline);
    wait_idle(found, deadline);
  }
  end(found);
  return TRUE;
}

// Under `lock`: TRUE for the one caller that is to release the record.
bool claim_release(WYEventHandler *h) {
  if (!h->free_requested || h->released || h->sends_in_flight != 0) return false;
  if (h->declaration_count + h->subscription_count != 0) return false;
  h->released = TRUE;
  return true;
}

void release(WYEventHandler *h) {
  // Sides left open without entries, after a declaration or subscription
  // that the service refused.
  Detached<DeclarationSide> producer;
  Detached<SubscriptionSide> consumer;
  {
    HandlerLock guard(&h->lock);
    producer = detach_side<DeclarationSide>(h);
    consumer = detach_side<SubscriptionSide>(h);
  }
  producer.close();
  consumer.close();
  wy::annotate_destroyed(&h->lock);
  wy::annotate_destroyed(&h->undeclare_mutex);
  wy::annotate_destroyed(&h->unsubscribe_mutex);
  g_rec_mutex_clear(&h->lock);
  g_mutex_clear(&h->undeclare_mutex);
  g_mutex_clear(&h->unsubscribe_mutex);
  g_cond_clear(&h->undeclare_cond);
  g_cond_clear(&h->unsubscribe_cond);
  g_free(h->app_name);
  g_slice_free(WYEventHandler, h);
}

// The service's confirmation that one id of the side is gone.
template <class Side>
void confirm_removal(guint id, WYEventHandler *h, GError *error) {
  if (error) g_error_free(error);
  bool last;
  Detached<Side> closing;
  gpointer stolen = nullptr;
  {
    HandlerLock guard(&h->lock);
    if (Side::table(h))
      g_hash_table_steal_extended(Side::table(h), GUINT_TO_POINTER(id), nullptr, &stolen);
    guint &count = Side::count(h);
    if (count > 0) count--;
    if (count == 0) closing = detach_side<Side>(h);
    // Last, so that the waiter finds the handler as this confirmation leaves it.
    if (stolen) {
      auto *r = static_cast<typename Side::Record *>(stolen);
      // A draining record is ended by its waiter, once its context has run.
      if (!draining(r)) end(r);
      mark_confirmed<Side>(h, r, true);
    }
    last = claim_release(h);
  }
  closing.close();
  if (last) release(h);
}

// Ends every id of the side: asks the service to remove those not yet ended
// and takes a reference on every record, pending removals included, for the
// caller to wait on. Ids the service no longer knows are confirmed here, as
// nothing else will. Caller holds `lock`.
template <class Side>
void end_all(WYEventHandler *h, std::vector<typename Side::Record *> &records,
             std::vector<guint> &unknown) {
  if (!Side::table(h)) return;
  GHashTableIter it;
  gpointer key, r;
  g_hash_table_iter_init(&it, Side::table(h));
  while (g_hash_table_iter_next(&it, &key, &r)) {
    auto *record = static_cast<typename Side::Record *>(r);
    const guint id = GPOINTER_TO_UINT(key);
    if (!asked(record) && !(Side::handle(h) && Side::request_removal(Side::handle(h), id, h)))
      unknown.push_back(id);
    begin_end(record);
    records.push_back(ref(record));
  }
}

template <class Side>
void confirm_unknown(WYEventHandler *h, const std::vector<guint> &ids) {
  for (guint id : ids) confirm_removal<Side>(id, h, nullptr);
}

template <class Side>
void wait_and_drop(WYEventHandler *h, std::vector<typename Side::Record *> &records,
                   gint64 deadline) {
  if (may_wait()) {
    wait_confirmed<Side>(h, records.data(), records.size(), deadline);
    for (auto *r : records) wait_idle(r, deadline);
  }
  for (auto *r : records) {
    end(r);
    unref(r);
  }
  records.clear();
}

// Removes every id of the side and waits, within the bound, for them all.
template <class Side>
void teardown(WYEventHandler *h) {
  std::vector<typename Side::Record *> records;
  std::vector<guint> unknown;
  {
    HandlerLock guard(&h->lock);
    end_all<Side>(h, records, unknown);
  }
  confirm_unknown<Side>(h, unknown);
  wait_and_drop<Side>(h, records, g_get_monotonic_time() + kConfirmationWait);
}

using wy::fail;
using wy::failf;

// Translates one key of a set into the service declaration.
gboolean declare_key(EventDeclaration *declaration, const NameSpaceKeyPair *pair,
                     const ValueElement *element, gboolean stateless, GError **error) {
  const gchar *key = pair->key;
  if (!element->defined && !stateless)
    return failf(error, WY_EVENT_ERROR_INVALID_ARGUMENT,
                 "The value associated with key: %s is undefined. Events that aren't declared "
                 "stateless must not contain undefined values.",
                 key);
  const wy::ValueTypeInfo *type = wy::value_type_info(wy::value_type_number(element->value_type));
  if (!type)
    return failf(error, WY_EVENT_ERROR_GENERAL, "Internal error, unrecognized value type: %d",
                 wy::value_type_number(element->value_type));
  if (!wy::element_item_check_value(element->element_value, element->element_xml, key, error))
    return FALSE;

  // Data keys are declared without a value: their state comes from the
  // state requests.
  const gboolean added =
      element->defined && !element->is_data
          ? wy::called(
                "event_declaration_add_key_value", key,
                event_declaration_add_key_value(
                    declaration, key, wy::value_element_service_value(element), type->service_code))
          : wy::called("event_declaration_add_key", key,
                       event_declaration_add_key(declaration, key, type->service_code));
  if (!added)
    return failf(error, WY_EVENT_ERROR_INVALID_ARGUMENT, "Declaration failed for key: %s", key);
  if (!wy::called("event_declaration_set_name_space", key,
                  event_declaration_set_name_space(declaration, key, pair->name_space)))
    return failf(error, WY_EVENT_ERROR_INVALID_ARGUMENT, "Invalid namespace: %s for key: %s",
                 pair->name_space, key);
  auto apply = [&](const gchar *tag) {
    return wy::called("event_declaration_add_key_tag", tag,
                      event_declaration_add_key_tag(declaration, key, tag))
               ? TRUE
               : failf(error, WY_EVENT_ERROR_TAG, "Could not apply the tag %s to the key %s", tag,
                       key);
  };
  for (const GList *l = element->tags; l; l = l->next)
    if (!apply(static_cast<const gchar *>(l->data))) return FALSE;
  // Receivers know an element key by its tag, which an element declared
  // without a value does not carry.
  if (wy::value_type_number(element->value_type) == WY_VALUE_TYPE_ELEMENT &&
      !value_element_has_tag(element, wy::kTagElement) && !apply(wy::kTagElement))
    return FALSE;
  if (element->key_nice_name || element->value_nice_name)
    wy::called("event_declaration_set_nice_names", key,
               event_declaration_set_nice_names(declaration, key, element->key_nice_name,
                                                element->value_nice_name));
  return TRUE;
}

// Enters a new id in the side's table, which takes over the record. Caller
// holds `lock`.
template <class Side>
void enter(WYEventHandler *h, guint id, typename Side::Record *record) {
  g_hash_table_insert(Side::table(h), GUINT_TO_POINTER(id), record);
  Side::count(h)++;
}

// Puts every value of set into a service event; stops at the first refusal.
gboolean put_values(const WYEventKeyValueSet *set, ServiceEvent *event, GError **error) {
  return wy::key_value_set_all_entries(
      set, [&](const NameSpaceKeyPair *pair, const ValueElement *element) {
        return wy_event_handler_set_event_value(event, pair->key, element, error) != FALSE;
      });
}

// One instance's state into a prepared event (which carries the declared
// values): the declared source and data values, then what its last send set.
// The same keys and values as that send delivered.
void fill_state(ServiceEvent *event, const WYEventKeyValueSet *declared,
                const WYEventKeyValueSet *sent) {
  wy::key_value_set_for_each_entry(declared, [event](NameSpaceKeyPair *pair, ValueElement *e) {
    if (value_element_is_source(e) || value_element_is_data(e))
      wy_event_handler_set_event_value(event, pair->key, e, nullptr);
  });
  if (sent) put_values(sent, event, nullptr);
}

// The service's state request: every instance, in the order first seen. May
// run on any thread (a read of the state) besides the service's.
void answer_state(EventStateAnswer *answer, gpointer details) noexcept {
  InServiceCallback in_callback;
  auto *d = static_cast<DeclarationDetails *>(details);
  auto *record = reinterpret_cast<Declaration *>(d);
  DeclarationRef held;
  {
    HandlerLock guard(&d->handler->lock);
    if (ended(record)) return;
    held.reset(ref(record));
  }
  // The sends the service had taken when it asked become the state first, so
  // that no one who came after one of them is handed the state from before
  // it. They are past the service, so this is short.
  {
    const guint64 taken = event_state_answer_get_taken(answer);
    WaitLock turn(&record->send_mutex);
    const gint64 deadline = g_get_monotonic_time() + kConfirmationWait;
    while (record->sends_taken < taken && turn.wait_until(&record->send_cond, deadline)) {
    }
  }
  HandlerLock guard(&d->handler->lock);
  if (ended(record)) return;
  record->instances->for_each([&](const WYEventKeyValueSet *state) {
    if (ServiceEvent *event = event_state_answer_add(answer))
      fill_state(event, d->key_value_set, state);
  });
}

// Tells the service which keys tell the instances apart and that the record's
// instances answer its state requests.
gboolean declare_instances(EventDeclaration *declaration, Declaration *record, GError **error) {
  const WYEventKeyValueSet *set = record->details.key_value_set;
  if (!wy::key_value_set_all_entries(set, [&](const NameSpaceKeyPair *pair, const ValueElement *e) {
        return !value_element_is_source(e) ||
               wy::called("event_declaration_set_instance_key", pair->key,
                          event_declaration_set_instance_key(declaration, pair->key));
      }))
    return fail(error, WY_EVENT_ERROR_INVALID_ARGUMENT,
                "Source keys not accepted as instance keys");
  if (!wy::called(
          "event_declaration_set_state_callback", 0u,
          event_declaration_set_state_callback(declaration, answer_state, &record->details)))
    return fail(error, WY_EVENT_ERROR_INVALID_ARGUMENT, "State not accepted");
  record->instances = std::make_unique<wy::StateInstances>(set).release();
  return TRUE;
}

// Translates one key of a filter set into the subscribe expression.
gboolean add_filter_key(SubscribeExpression *expression, const NameSpaceKeyPair *pair,
                        const ValueElement *element, GError **error) {
  gboolean added;
  if (!element->defined) {
    added = wy::called("subscribe_expression_add_key", pair->key,
                       subscribe_expression_add_key(expression, pair->key));
  } else if (wy::value_type_number(element->value_type) == WY_VALUE_TYPE_ELEMENT) {
    return fail(error, WY_EVENT_ERROR_INVALID_ARGUMENT,
                "Cannot subscribe to specific element items");
  } else {
    wy::GCharPtr text(value_element_to_string(element));
    added = wy::called("subscribe_expression_add_key_value", pair->key,
                       subscribe_expression_add_key_value(expression, pair->key, text.get()));
  }
  if (!added)
    return failf(error, WY_EVENT_ERROR_INVALID_ARGUMENT, "Could not add key: %s to subscription",
                 pair->key);
  wy::called("subscribe_expression_set_name_space", pair->key,
             subscribe_expression_set_name_space(expression, pair->key, pair->name_space));
  return TRUE;
}

// Hands a received event to the application; without a callback it has
// nowhere to go and is freed.
void deliver(WYSubscriptionCallback callback, guint id, WYEvent *event, gpointer user_data) {
  if (callback)
    callback(id, event, user_data);
  else
    wy_event_free(event);
}

// Subscribes with deliveries on the service's thread (context NULL) or
// through context.
// A filter set as the service's expression; NULL with the error when refused.
ExpressionPtr filter_expression(const WYEventKeyValueSet *key_value_set, GError **error) {
  ExpressionPtr expression(subscribe_expression_new());
  if (!wy::key_value_set_all_entries(
          key_value_set, [&](const NameSpaceKeyPair *pair, const ValueElement *e) {
            return add_filter_key(expression.get(), pair, e, error) != FALSE;
          }))
    return nullptr;
  return expression;
}

gboolean subscribe(WYEventHandler *handler, const WYEventKeyValueSet *key_value_set, guint flags,
                   guint *subscription_id, WYSubscriptionCallback callback, gpointer user_data,
                   GMainContext *context, GDestroyNotify notify, GError **error) {
  constexpr guint kKnownFlags = WY_EVENT_SUBSCRIBE_DELETED | WY_EVENT_SUBSCRIBE_NO_INITIAL_STATE;
  if (flags & ~kKnownFlags)
    return failf(error, WY_EVENT_ERROR_INVALID_ARGUMENT, "Unknown subscribe flags: 0x%x",
                 flags & ~kKnownFlags);
  ExpressionPtr expression = filter_expression(key_value_set, error);
  if (!expression) return FALSE;

  // Held from opening the consumer to entering the subscription (see
  // wy_event_handler_declare); deliveries wait on it to read the new id.
  HandlerLock guard(&handler->lock);
  wy_event_handler_setup_subscriptions(handler);
  SubscriptionRef record(new_subscription(handler, callback, user_data, context, notify));
  if (record->source) g_source_attach(record->source, context);
  const guint id = wy::called(
      "event_consumer_subscribe", 0u,
      flags == WY_EVENT_SUBSCRIBE_DEFAULT
          ? event_consumer_subscribe(handler->consumer, expression.get(),
                                     wy_event_handler_subscription_callback, &record->details)
          : event_consumer_subscribe_full(handler->consumer, expression.get(), flags,
                                          wy_event_handler_subscription_callback,
                                          &record->details));
  if (id == 0) {
    if (record->source) {
      // Nothing was ever queued, so the source never ran: take it and its
      // reference back here. The caller keeps its user data; notify is not run.
      g_atomic_int_set(&record->ended, 1);
      g_source_destroy(record->source);
      unref(record.get());
    }
    return unavailable_or(error, WY_EVENT_ERROR_SUBSCRIBE, "Failed to setup subscription");
  }
  // The caller's copy first: a delivery that sees the published id runs the
  // callback at once, and the callback may read the caller's copy.
  *subscription_id = id;
  // Published atomically too: deliveries read it without `lock` once it is set.
  g_atomic_int_set(&record->details.subscription_id, id);
  enter<SubscriptionSide>(handler, id, record.release());
  return TRUE;
}

}  // namespace

// ---------------------------------------------------------------------------
// Records

extern "C" DeclarationDetails *declaration_details_new(const WYEventKeyValueSet *key_value_set,
                                                       gboolean keeps_state,
                                                       WYDeclarationCompleteCallback callback,
                                                       gpointer user_data) noexcept {
  auto *record = g_slice_new0(Declaration);
  fill_declaration(&record->details, key_value_set, keeps_state, callback, user_data);
  return &record->details;
}

extern "C" void declaration_details_free(DeclarationDetails *details) noexcept {
  if (details) finalize(reinterpret_cast<Declaration *>(details));
}

extern "C" SubscriptionDetails *subscription_details_new(guint subscription_id,
                                                         WYSubscriptionCallback callback,
                                                         gpointer user_data) noexcept {
  auto *record = g_slice_new0(Subscription);
  record->details.subscription_id = subscription_id;
  record->details.callback = callback;
  record->details.user_data = user_data;
  return &record->details;
}

extern "C" void subscription_details_free(SubscriptionDetails *details) noexcept {
  if (details) finalize(reinterpret_cast<Subscription *>(details));
}

// ---------------------------------------------------------------------------
// Lifecycle

extern "C" WYEventHandler *wy_event_handler_new(void) noexcept {
  auto *h = g_slice_new0(WYEventHandler);
  const gchar *name = nullptr;
  h->app_name = wy_package_get("APPNAME", &name) && name
                    ? g_strdup(name)
                    : g_strdup_printf("External application: %d", static_cast<int>(getpid()));
  g_rec_mutex_init(&h->lock);
  g_mutex_init(&h->undeclare_mutex);
  g_mutex_init(&h->unsubscribe_mutex);
  g_cond_init(&h->undeclare_cond);
  g_cond_init(&h->unsubscribe_cond);
  wy::annotate_created(&h->lock);
  wy::annotate_created(&h->undeclare_mutex);
  wy::annotate_created(&h->unsubscribe_mutex);
  return h;
}

extern "C" void wy_event_handler_free(WYEventHandler *handler) noexcept {
  std::vector<Declaration *> declarations;
  std::vector<Subscription *> subscriptions;
  std::vector<guint> unknown_declarations, unknown_subscriptions;
  {
    HandlerLock guard(&handler->lock);
    end_all<DeclarationSide>(handler, declarations, unknown_declarations);
    end_all<SubscriptionSide>(handler, subscriptions, unknown_subscriptions);
  }
  confirm_unknown<DeclarationSide>(handler, unknown_declarations);
  confirm_unknown<SubscriptionSide>(handler, unknown_subscriptions);
  // One bound for the whole free, removals already pending included.
  const gint64 deadline = g_get_monotonic_time() + kConfirmationWait;
  wait_and_drop<DeclarationSide>(handler, declarations, deadline);
  wait_and_drop<SubscriptionSide>(handler, subscriptions, deadline);
  // Set and tested together: from here on the last confirmation may release
  // the record, and this call must not touch it after unlocking.
  bool ready;
  {
    HandlerLock guard(&handler->lock);
    handler->free_requested = TRUE;
    ready = claim_release(handler);
  }
  if (ready) release(handler);
}

extern "C" void wy_event_handler_setup_declarations(WYEventHandler *handler) noexcept {
  setup<DeclarationSide>(handler);
}

extern "C" void wy_event_handler_setup_subscriptions(WYEventHandler *handler) noexcept {
  setup<SubscriptionSide>(handler);
}

extern "C" void wy_event_handler_teardown_declarations(WYEventHandler *handler) noexcept {
  teardown<DeclarationSide>(handler);
}

extern "C" void wy_event_handler_teardown_subscriptions(WYEventHandler *handler) noexcept {
  teardown<SubscriptionSide>(handler);
}

extern "C" void wy_event_handler_destroy_if_ready(WYEventHandler *handler) noexcept {
  bool ready;
  {
    HandlerLock guard(&handler->lock);
    ready = claim_release(handler);
  }
  if (ready) release(handler);
}

extern "C" gboolean wy_event_handler_undeclare(WYEventHandler *handler, guint declaration_id,
                                               GError **error) noexcept {
  return remove_and_wait<DeclarationSide>(handler, declaration_id, error);
}

extern "C" gboolean wy_event_handler_unsubscribe(WYEventHandler *handler, guint subscription_id,
                                                 GError **error) noexcept {
  return remove_and_wait<SubscriptionSide>(handler, subscription_id, error);
}

extern "C" void wy_event_handler_undeclare_complete_callback(guint declaration_id, gpointer handler,
                                                             GError *error) noexcept {
  InServiceCallback in_callback;
  WY_DEBUG("undeclare of %u confirmed", declaration_id);
  confirm_removal<DeclarationSide>(declaration_id, static_cast<WYEventHandler *>(handler), error);
}

extern "C" void wy_event_handler_unsubscribe_complete_callback(guint subscription_id,
                                                               gpointer handler,
                                                               GError *error) noexcept {
  InServiceCallback in_callback;
  WY_DEBUG("unsubscribe of %u confirmed", subscription_id);
  confirm_removal<SubscriptionSide>(subscription_id, static_cast<WYEventHandler *>(handler), error);
}

// ---------------------------------------------------------------------------
// Declaring

extern "C" gboolean wy_event_handler_declare(WYEventHandler *handler,
                                             const WYEventKeyValueSet *key_value_set,
                                             gboolean stateless, guint *declaration_id,
                                             WYDeclarationCompleteCallback callback,
                                             gpointer user_data, GError **error) noexcept {
  if (!callback && user_data)
    return fail(error, WY_EVENT_ERROR_INVALID_ARGUMENT,
                "User data supplied without a callback function.");

  DeclarationPtr declaration(event_declaration_new(0));
  if (!wy::key_value_set_all_entries(
          key_value_set, [&](const NameSpaceKeyPair *pair, const ValueElement *e) {
            return declare_key(declaration.get(), pair, e, stateless, error) != FALSE;
          }))
    return FALSE;

  // Held from opening the producer to entering the declaration, so that the
  // last confirmation of another declaration cannot close it in between.
  HandlerLock guard(&handler->lock);
  wy_event_handler_setup_declarations(handler);
  DeclarationRef record(new_declaration(handler, key_value_set, TRUE, callback, user_data));
  DeclarationDetails *details = &record->details;

  bool has_state = false;
  if (!stateless && !wy::key_value_set_all_entries(key_value_set, [&](const NameSpaceKeyPair *pair,
                                                                      const ValueElement *e) {
        if (!value_element_is_data(e)) return true;
        if (wy::called(
                "event_declaration_set_property", pair->key,
                event_declaration_set_property(declaration.get(), pair->key,
                                               wy_event_handler_declaration_callback, details))) {
          has_state = true;
          return true;
        }
        failf(error, WY_EVENT_ERROR_INVALID_ARGUMENT, "Key not accepted as state: %s", pair->key);
        return false;
      }))
    return FALSE;
  if (has_state && !declare_instances(declaration.get(), record.get(), error)) return FALSE;

  const guint id = wy::called(
      "event_producer_declare_and_notify", 0u,
      event_producer_declare_and_notify(handler->producer, declaration.get(),
                                        wy_event_handler_declaration_complete_callback, details));
  if (id == 0) return unavailable_or(error, WY_EVENT_ERROR_GENERAL, "Failed to declare event");
  enter<DeclarationSide>(handler, id, record.release());
  *declaration_id = id;
  return TRUE;
}

extern "C" gboolean wy_event_handler_declare_from_template(
    WYEventHandler *handler, const gchar *template_name, const WYEventKeyValueSet *key_value_set,
    guint *declaration_id, WYDeclarationCompleteCallback callback, gpointer user_data,
    GError **error) noexcept {
  // (key, value, type code) for every key; the strings and values stay the set's.
  ListPtr values;
  auto append = [&values](gpointer item) { values.reset(g_list_prepend(values.release(), item)); };
  if (!wy::key_value_set_all_entries(key_value_set, [&](const NameSpaceKeyPair *pair,
                                                        const ValueElement *e) {
        if (!e->defined) {
          failf(error, WY_EVENT_ERROR_INVALID_ARGUMENT, "The value for key: %s is undefined",
                pair->key);
          return false;
        }
        const wy::ValueTypeInfo *type = wy::value_type_info(wy::value_type_number(e->value_type));
        if (!type) {
          failf(error, WY_EVENT_ERROR_GENERAL, "Internal error, unrecognized value_type: %d",
                wy::value_type_number(e->value_type));
          return false;
        }
        append(pair->key);
        append(const_cast<gpointer>(wy::value_element_service_value(e)));
        append(GUINT_TO_POINTER(type->service_code));
        return true;
      }))
    return FALSE;
  values.reset(g_list_reverse(values.release()));

  HandlerLock guard(&handler->lock);  // as in wy_event_handler_declare
  wy_event_handler_setup_declarations(handler);
  DeclarationRef record(new_declaration(handler, nullptr, FALSE, callback, user_data));
  const guint id = wy::called(
      "event_producer_register_and_notify_list", template_name,
      event_producer_register_and_notify_list(handler->producer, template_name,
                                              wy_event_handler_declaration_complete_callback,
                                              &record->details, values.get()));
  *declaration_id = id;
  if (id == 0)
    return unavailable_or(error, WY_EVENT_ERROR_INVALID_ARGUMENT,
                          "The supplied KeyValueSet does not match the template values");
  enter<DeclarationSide>(handler, id, record.release());
  return TRUE;
}

extern "C" void wy_event_handler_declaration_complete_callback(guint declaration_id,
                                                               gpointer details) noexcept {
  InServiceCallback in_callback;
  const auto *d = static_cast<const DeclarationDetails *>(details);
  const auto *record = reinterpret_cast<const Declaration *>(d);
  if (record->in_handler) {
    // The declaring thread writes the caller's id under `lock` after the
    // service has the declaration: wait for that call to return, so that the
    // callback sees the id stored and does not race with the store.
    HandlerLock guard(&d->handler->lock);
    if (ended(record)) {
      WY_DEBUG("completion of ended declaration %u dropped", declaration_id);
      return;
    }
  }
  if (d->callback) d->callback(declaration_id, d->user_data);
}

extern "C" void wy_event_handler_declaration_callback(ServiceEvent *event,
                                                      gpointer details) noexcept {
  InServiceCallback in_callback;
  const auto *d = static_cast<const DeclarationDetails *>(details);
  if (!d->key_value_set) return;
  const auto *record = reinterpret_cast<const Declaration *>(d);
  // The instance changed last, as a declaration with one state would have it.
  auto fill = [event, d, record] {
    fill_state(event, d->key_value_set, record->instances ? record->instances->latest() : nullptr);
  };
  // A record of its own has no handler whose sends write its set.
  if (!record->in_handler) return fill();
  // A send on another thread may be writing the stored set; an undeclare
  // ends the record under the same lock.
  HandlerLock guard(&d->handler->lock);
  if (ended(record)) {
    WY_DEBUG("state request of an ended declaration dropped");
    return;
  }
  fill();
}

extern "C" gboolean wy_event_handler_set_event_value(ServiceEvent *event, const gchar *key,
                                                     const ValueElement *element,
                                                     GError **error) noexcept {
  if (!wy::value_type_info(wy::value_type_number(element->value_type)))
    return failf(error, WY_EVENT_ERROR_GENERAL, "Internal error, unrecognized value type: %d",
                 wy::value_type_number(element->value_type));
  if (!wy::element_item_check_value(element->element_value, element->element_xml, key, error))
    return FALSE;
  if (!wy::called("event_set_value", key,
                  event_set_value(event, key, wy::value_element_service_value(element),
                                  wy::value_type_number(element->value_type))))
    return fail(error, WY_EVENT_ERROR_INVALID_ARGUMENT,
                "The supplied key does not exist, has not been assigned a value or has already "
                "been assigned a value");
  return TRUE;
}

// ---------------------------------------------------------------------------
// Sending

extern "C" gboolean wy_event_handler_prepare_static_event(const WYEventKeyValueSet *key_value_set,
                                                          ServiceEvent *event,
                                                          GError **error) noexcept {
  return put_values(key_value_set, event, error);
}

extern "C" gboolean wy_event_handler_prepare_dynamic_event(const WYEventKeyValueSet *key_value_set,
                                                           ServiceEvent *event,
                                                           DeclarationDetails *details,
                                                           GError **error) noexcept {
  // One lookup of each sent key serves the subset test and the update.
  wy::DeclaredEntries declared(details->key_value_set, key_value_set);
  if (!declared.subset())
    return fail(error, WY_EVENT_ERROR_INVALID_ARGUMENT,
                "The supplied WYKeyvalueSet does not match the declared WYEventKeyValueSet");
  // The declared set stays as declared: what a send leaves becomes its
  // instance's state once the service has taken it.
  return put_values(key_value_set, event, error);
}

namespace {

constexpr const gchar kUnsetValues[] = "One or more keys have unset values";

// Whether every key of set has a value. One left without (updated with NULL)
// would go out as its type's default, or be refused for another reason.
bool all_values_set(const WYEventKeyValueSet *set) {
  return wy::key_value_set_all_entries(
      set, [](const NameSpaceKeyPair *, const ValueElement *e) { return e->defined != FALSE; });
}

// Runs send once the sends that took an earlier ticket on the record have
// returned; without a record, at once. The wait is as long as those sends
// take at the service. One that waits there for room made by the service's
// callbacks holds up a send from inside such a callback until the service
// gives up on it (its own bound), as the callback cannot make the room.
template <class F>
gboolean send_in_turn(Declaration *record, guint64 ticket, F &&send) {
  static_assert(std::is_invocable_r_v<gboolean, F>);
  if (!record) return send();
  {
    WaitLock turn(&record->send_mutex);
    while (record->send_turn != ticket) turn.wait_until(&record->send_cond, G_MAXINT64);
  }
  const gboolean sent = send();
  WaitLock turn(&record->send_mutex);
  record->send_turn++;
  if (sent) record->sends_taken++;
  g_cond_broadcast(&record->send_cond);
  return sent;
}

// A send the service took: it is its instance's state now.
void commit_state(WYEventHandler *h, guint id, Declaration *record, std::string instance,
                  const WYEventKeyValueSet *sent) {
  bool forgot;
  {
    HandlerLock guard(&h->lock);
    if (ended(record)) return;
    forgot = record->instances->commit(std::move(instance), sent) && !record->warned_forgotten;
    if (forgot) record->warned_forgotten = TRUE;
  }
  if (forgot)
    g_warning(
        "Declaration %u has more than %d instances: the one changed longest ago is "
        "forgotten, and so will others be",
        id, WY_EVENT_MAX_STATE_INSTANCES);
}

// The end of a send in flight: the last one closes the producers ended
// meanwhile and, after a free, may be the one to release the handler.
void end_send(WYEventHandler *h) {
  GSList *closing = nullptr;
  bool last;
  {
    HandlerLock guard(&h->lock);
    if (--h->sends_in_flight == 0) closing = std::exchange(h->closing_producers, nullptr);
    last = claim_release(h);
  }
  for (GSList *l = closing; l; l = l->next)
    DeclarationSide::close(static_cast<EventProducer *>(l->data));
  g_slist_free(closing);
  if (last) release(h);
}

}  // namespace

extern "C" gboolean wy_event_handler_send_event(WYEventHandler *handler, guint declaration_id,
                                                const WYEvent *event, GError **error) noexcept {
  ServiceEventPtr prepared;
  EventProducer *producer;
  DeclarationRef ordered;  // a stateful declaration, whose sends keep their order
  guint64 ticket = 0;
  std::string instance;  // whose state the send changes
  {
    // Held while the record is used: a confirmation on the service's thread
    // could otherwise free it, and a state request could read the stored set
    // while it is being written.
    HandlerLock guard(&handler->lock);
    producer = handler->producer;
    if (!producer) return fail(error, WY_EVENT_ERROR_SEND, "No events have been declared");
    // An undeclared id whose confirmation is still to come is no longer ours
    // to send.
    Declaration *record = lookup<DeclarationSide>(handler, declaration_id);
    if (!record || ended(record))
      return fail(error, WY_EVENT_ERROR_SEND, "No such event declaration");
    DeclarationDetails *details = &record->details;
    if (!all_values_set(event->key_value_set))
      return fail(error, WY_EVENT_ERROR_SEND, kUnsetValues);

    prepared.reset(wy::called("event_producer_prepare_event", declaration_id,
                              event_producer_prepare_event(producer, declaration_id)));
    if (!prepared) return fail(error, WY_EVENT_ERROR_GENERAL, "Failed to send event");
    const gboolean filled =
        details->keeps_state
            ? wy_event_handler_prepare_dynamic_event(event->key_value_set, prepared.get(), details,
                                                     error)
            : wy_event_handler_prepare_static_event(event->key_value_set, prepared.get(), error);
    if (!filled) return FALSE;
    event_set_timestamp(prepared.get(), event->time_stamp.tv_sec, event->time_stamp.tv_usec);
    handler->sends_in_flight++;
    if (details->keeps_state) {
      ticket = record->send_ticket++;
      ordered.reset(ref(record));
      if (record->instances) instance = record->instances->instance_of(event->key_value_set);
    }
  }

  // Without `lock`: the service may wait here for room in its queue, and the
  // callbacks that make it may need `lock`.
  GError *service_error = nullptr;
  const gboolean sent = send_in_turn(ordered.get(), ticket, [&]() -> gboolean {
    const gboolean taken =
        wy::called("event_producer_send_event", declaration_id,
                   event_producer_send_event(producer, prepared.get(), &service_error));
    // In turn, so that states are left in the order the service took them.
    if (taken && ordered && ordered->instances)
      commit_state(handler, declaration_id, ordered.get(), std::move(instance),
                   event->key_value_set);
    return taken;
  });
  end_send(handler);
  wy::ErrorPtr service_error_guard(service_error);
  if (sent) return TRUE;
  WY_DEBUG("send refused: %s", service_error ? service_error->message : "no reason given");
  if (g_error_matches(service_error, EVENT_ERROR, EVENT_ERROR_UNSET_VALUES))
    return fail(error, WY_EVENT_ERROR_SEND, kUnsetValues);
  if (g_error_matches(service_error, EVENT_ERROR, EVENT_ERROR_UNREACHABLE))
    return fail(error, WY_EVENT_ERROR_UNAVAILABLE, service_error->message);
  return fail(error, WY_EVENT_ERROR_SEND, "Failed to send event");
}

// ---------------------------------------------------------------------------
// Subscribing

extern "C" gboolean wy_event_handler_subscribe_full(
    WYEventHandler *handler, const WYEventKeyValueSet *key_value_set, WYEventSubscribeFlags flags,
    guint *subscription_id, WYSubscriptionCallback callback, gpointer user_data,
    GMainContext *context, GDestroyNotify notify, GError **error) noexcept {
  // A C caller may pass any bits, which are no value of the enumeration in
  // C++: they are read as the integer they are, and unknown ones refused.
  static_assert(sizeof flags == sizeof(guint));
  guint bits;
  std::memcpy(&bits, &flags, sizeof bits);
  // NULL is the caller's thread-default context, which may be the global default.
  GMainContext *target = context ? context : g_main_context_get_thread_default();
  return subscribe(handler, key_value_set, bits, subscription_id, callback, user_data,
                   target ? target : g_main_context_default(), notify, error);
}

extern "C" gboolean wy_event_handler_read_state(WYEventHandler *handler,
                                                const WYEventKeyValueSet *filter,
                                                GPtrArray **events, GError **error) noexcept {
  if (!handler || !events)
    return fail(error, WY_EVENT_ERROR_INVALID_ARGUMENT, "No handler or no place for the events");
  ExpressionPtr expression;
  if (filter) {
    expression = filter_expression(filter, error);
    if (!expression) return FALSE;
  }
  // A consumer of its own, so that nothing the handler's subscriptions do
  // can close it under the read.
  gchar *app_name;
  {
    HandlerLock guard(&handler->lock);
    app_name = g_strdup(handler->app_name);
  }
  wy::GCharPtr name(g_strdup_printf(SubscriptionSide::kNameFormat, app_name));
  g_free(app_name);
  std::unique_ptr<EventConsumer, wy::Deleter<event_consumer_free>> reader(
      SubscriptionSide::open(name.get()));
  if (!reader) return fail(error, WY_EVENT_ERROR_GENERAL, "The event service cannot be reached");
  GPtrArray *found = nullptr;
  GError *service_error = nullptr;
  const gboolean read =
      wy::called("event_consumer_read_state", 0u,
                 event_consumer_read_state(reader.get(), expression.get(), kConfirmationWait,
                                           &found, &service_error));
  wy::ErrorPtr service_error_guard(service_error);
  if (!read) {
    if (found) g_ptr_array_unref(found);
    return failf(error, WY_EVENT_ERROR_GENERAL, "The state could not be read: %s",
                 service_error ? service_error->message : "refused");
  }
  *events = g_ptr_array_new_full(found->len,
                                 [](gpointer e) { wy_event_free(static_cast<WYEvent *>(e)); });
  for (guint i = 0; i < found->len; i++)
    g_ptr_array_add(*events, event_object_from_event(static_cast<ServiceEvent *>(found->pdata[i])));
  g_ptr_array_unref(found);
  return TRUE;
}

extern "C" gboolean wy_event_handler_subscribe(WYEventHandler *handler,
                                               const WYEventKeyValueSet *key_value_set,
                                               guint *subscription_id,
                                               WYSubscriptionCallback callback, gpointer user_data,
                                               GError **error) noexcept {
  return subscribe(handler, key_value_set, WY_EVENT_SUBSCRIBE_DEFAULT, subscription_id, callback,
                   user_data, nullptr, nullptr, error);
}

extern "C" void wy_event_handler_subscription_callback(ServiceEvent *event,
                                                       gpointer details) noexcept {
  InServiceCallback in_callback;
  auto *d = static_cast<SubscriptionDetails *>(details);
  auto *s = reinterpret_cast<Subscription *>(d);
  if (!s->in_handler) {
    // A record of its own: nothing to wait for, nothing that ends it.
    WYEvent *received = event_object_from_event(event);
    event_free(event);
    return deliver(d->callback, d->subscription_id, received, d->user_data);
  }
  ServiceEventPtr service_event(event);
  if (ended(s)) {
    WY_DEBUG("event for ended subscription %u dropped", d->subscription_id);
    return;
  }
  WYEvent *received = event_object_from_event(event);
  service_event.reset();
  // The subscribing thread stores the id under `lock`, and a delivery may
  // come before that call has returned: until the id is seen, wait for the
  // subscribing thread by taking `lock`. Once set, the id never changes, so
  // later deliveries need not contend with the handler's other callers.
  guint id = g_atomic_int_get(&d->subscription_id);
  if (id == 0) {
    HandlerLock guard(&d->handler->lock);
    id = d->subscription_id;
  }
  if (s->source) {
    WaitLock queue(&s->queue_mutex);
    if (!ended(s)) {
      g_queue_push_tail(&s->queue, received);
      g_source_set_ready_time(s->source, 0);
      return;
    }
  } else if (!ended(s)) {
    return deliver(d->callback, id, received, d->user_data);
  }
  wy_event_free(received);
}
