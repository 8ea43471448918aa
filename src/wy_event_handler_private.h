// The event handler's internals, shared by its sources; never installed. The
// C face (wy_event_handler.cpp) checks arguments and calls into these:
//   wy_event_handler_records.cpp    declaration and subscription records, references
//   wy_event_handler_source.cpp     deliveries through a main context
//   wy_event_handler_lifecycle.cpp  the handler record, opening and ending either side
//   wy_event_handler_producer.cpp   declarations, sends and their order, state answers
//   wy_event_handler_consumer.cpp   subscriptions, deliveries, state reads
//   wy_event_handler_service.cpp    key-value sets into the service's terms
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
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "event_service.h"
#include "lock.h"
#include "log.h"
#include "private.h"
#include "state_instances.h"

namespace wy::handler {

using HandlerLock = Lock<GRecMutex>;
using WaitLock = Lock<GMutex>;

using DeclarationPtr = std::unique_ptr<EventDeclaration, Deleter<event_declaration_free>>;
using ExpressionPtr = std::unique_ptr<SubscribeExpression, Deleter<subscribe_expression_free>>;
using ServiceEventPtr = std::unique_ptr<ServiceEvent, Deleter<event_free>>;

inline constexpr gint64 kConfirmationWait = 2 * G_TIME_SPAN_SECOND;

// ---------------------------------------------------------------------------
// Where the caller is

// Depth of the service's callbacks into this library on the current thread,
// and of main-context deliveries to the application.
inline thread_local int callback_depth = 0;
inline thread_local int delivery_depth = 0;

struct InServiceCallback {
  InServiceCallback() noexcept { ++callback_depth; }
  ~InServiceCallback() { --callback_depth; }
  InServiceCallback(const InServiceCallback &) = delete;
  InServiceCallback &operator=(const InServiceCallback &) = delete;
};

// Called once a handle is open, so that calls made while the process exits
// do not wait for the service's thread.
void watch_exit() noexcept;

// Whether this thread may wait for the service's confirmations.
bool may_wait() noexcept;

// ---------------------------------------------------------------------------
// Records

// The handler as the library keeps it: the public record first, so that a
// WYEventHandler * is one of these, then what only the library reads.
struct Handler {
  WYEventHandler handler;
  guint sends_in_flight;      // under `lock`: sends waiting for the service's answer
  GSList *closing_producers;  // under `lock`: left for the last send in flight to close
};

inline Handler *handler_of(WYEventHandler *h) noexcept {
  return reinterpret_cast<Handler *>(h);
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
  StateInstances *instances;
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

inline Declaration *declaration_of(DeclarationDetails *d) noexcept {
  return reinterpret_cast<Declaration *>(d);
}
inline const Declaration *declaration_of(const DeclarationDetails *d) noexcept {
  return reinterpret_cast<const Declaration *>(d);
}
inline Subscription *subscription_of(SubscriptionDetails *d) noexcept {
  return reinterpret_cast<Subscription *>(d);
}

// A record of a handler's table (h non-NULL) or one of its own.
Declaration *new_declaration(WYEventHandler *h, const WYEventKeyValueSet *set, gboolean keeps_state,
                             WYDeclarationCompleteCallback callback, gpointer user_data) noexcept;
// Delivers through context unless it is NULL.
Subscription *new_subscription(WYEventHandler *h, WYSubscriptionCallback callback,
                               gpointer user_data, GMainContext *context,
                               GDestroyNotify notify) noexcept;

void finalize(Declaration *d) noexcept;
void finalize(Subscription *s) noexcept;

// References through std::atomic_ref, which ThreadSanitizer sees (GLib's own
// refcount functions are out of its sight).
template <class R>
R *add_reference(R *r) noexcept {
  std::atomic_ref<gint>(r->refs).fetch_add(1, std::memory_order_relaxed);
  return r;
}

template <class R>
void drop_reference(R *r) noexcept {
  if (std::atomic_ref<gint>(r->refs).fetch_sub(1, std::memory_order_acq_rel) == 0) finalize(r);
}

template <class R>
struct DropReference {
  void operator()(R *r) const noexcept { drop_reference(r); }
};
using DeclarationRef = std::unique_ptr<Declaration, DropReference<Declaration>>;
using SubscriptionRef = std::unique_ptr<Subscription, DropReference<Subscription>>;

// Marks the record ended; TRUE for the one call that did. A context delivery
// is woken to drop what it holds and run its notify.
bool mark_ended(Declaration *d) noexcept;
bool mark_ended(Subscription *s) noexcept;

template <class R>
bool ended(const R *r) noexcept {
  return g_atomic_int_get(&r->ended) != 0;
}

inline bool draining(const Declaration *) noexcept {
  return false;
}

inline bool draining(const Subscription *s) noexcept {
  return g_atomic_int_get(&s->draining) != 0;
}

template <class R>
bool asked(const R *r) noexcept {
  return g_atomic_int_get(&r->asked) != 0;
}

// The service has accepted the record's removal: a declaration ends now, a
// subscription too unless this caller lets it drain.
void begin_end(Declaration *d) noexcept;
void begin_end(Subscription *s) noexcept;

// ---------------------------------------------------------------------------
// Deliveries through a main context

// The source that hands s's queued events to its callback; it holds a
// reference to s until it has run the notify.
GSource *new_delivery_source(Subscription *s) noexcept;

// Queues event for s's context; FALSE, with event left to the caller, once s
// has ended.
bool queue_delivery(Subscription *s, WYEvent *event) noexcept;

// After the record's removal is confirmed: waits until a callback of it that
// runs on another thread has returned and, while it drains, until its context
// has run every event still queued; or until the deadline has passed. A
// callback that ends its own subscription is not waited for. Caller holds no
// handler lock.
inline void wait_idle(Declaration *, gint64) noexcept {}
void wait_idle(Subscription *s, gint64 deadline) noexcept;

// Whether an end of s called on this thread waits for what the service
// matched to it before.
bool drains(const Subscription *s) noexcept;

// ---------------------------------------------------------------------------
// Either side of a handler

// What differs between the producer side (declarations) and the consumer side
// (subscriptions) of a handler; the lifecycle code serves both.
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
    return called("event_producer_new", name, event_producer_new(name));
  }
  static void close(Handle *handle) {
    WY_DEBUG("event_producer_free");
    event_producer_free(handle);
  }
  static gboolean request_removal(Handle *handle, guint id, WYEventHandler *h) {
    return called(kRemoval, id,
                  event_producer_undeclare_and_notify(
                      handle, id, wy_event_handler_undeclare_complete_callback, h));
  }
  // Under `lock`: a producer that sends in flight still use is left for the
  // last of them to close (NULL back).
  static Handle *unless_in_use(WYEventHandler *h, Handle *handle) {
    Handler *record = handler_of(h);
    if (!handle || record->sends_in_flight == 0) return handle;
    record->closing_producers = g_slist_prepend(record->closing_producers, handle);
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
    return called("event_consumer_new", name, event_consumer_new(name));
  }
  static void close(Handle *handle) {
    WY_DEBUG("event_consumer_free");
    event_consumer_free(handle);
  }
  static gboolean request_removal(Handle *handle, guint id, WYEventHandler *h) {
    return called(kRemoval, id,
                  event_consumer_unsubscribe_and_notify(
                      handle, id, wy_event_handler_unsubscribe_complete_callback, h, nullptr));
  }
  static Handle *unless_in_use(WYEventHandler *, Handle *handle) { return handle; }
};

// ---------------------------------------------------------------------------
// The handler record and its sides (wy_event_handler_lifecycle.cpp; each
// template is made for both sides there)

WYEventHandler *new_handler() noexcept;
// Ends everything, waits within the bound and releases the record unless a
// confirmation or a send still to come will.
void free_handler(WYEventHandler *h) noexcept;
// Releases the record if nothing is left to do it.
void destroy_if_ready(WYEventHandler *h) noexcept;

// Opens the side's handle and table where they are missing. A NULL handle
// stays NULL: the operation under way fails at the service and the next
// opening tries again.
template <class Side>
void open_side(WYEventHandler *h);

// Caller holds `lock`. NULL for an id the side does not hold.
template <class Side>
typename Side::Record *find_record(WYEventHandler *h, guint id);

// Enters a new id in the side's table, which takes over the record. Caller
// holds `lock`.
template <class Side>
void add_record(WYEventHandler *h, guint id, typename Side::Record *record);

// Asks the service to remove one id and, unless it may not, waits at most
// two seconds for that id's confirmation (and a draining subscription's
// context). TRUE once the service has accepted, confirmed or not. From the
// moment it returns, nothing more runs for the id.
template <class Side>
gboolean remove_and_wait(WYEventHandler *h, guint id, GError **error);

// The service's confirmation that one id of the side is gone.
template <class Side>
void confirm_removal(guint id, WYEventHandler *h, GError *error);

// Removes every id of the side and waits, within the bound, for them all.
template <class Side>
void teardown(WYEventHandler *h);

// The end of a send in flight: the last one closes the producers ended
// meanwhile and, after a free, may be the one to release the handler.
void end_send(WYEventHandler *h);

// ---------------------------------------------------------------------------
// The producer side (wy_event_handler_producer.cpp)

gboolean declare(WYEventHandler *h, const WYEventKeyValueSet *set, gboolean stateless,
                 guint *declaration_id, WYDeclarationCompleteCallback callback, gpointer user_data,
                 GError **error);
gboolean declare_from_template(WYEventHandler *h, const gchar *template_name,
                               const WYEventKeyValueSet *set, guint *declaration_id,
                               WYDeclarationCompleteCallback callback, gpointer user_data,
                               GError **error);
// The service's word that a declaration is complete.
void complete_declaration(guint declaration_id, const DeclarationDetails *d);
// The service's state request of a declaration with one state.
void fill_latest_state(ServiceEvent *event, const DeclarationDetails *d);
gboolean send_event(WYEventHandler *h, guint declaration_id, const WYEvent *event, GError **error);

// ---------------------------------------------------------------------------
// The consumer side (wy_event_handler_consumer.cpp)

// Subscribes with deliveries on the service's thread (context NULL) or
// through context. flags hold only known bits.
gboolean subscribe(WYEventHandler *h, const WYEventKeyValueSet *set, guint flags,
                   guint *subscription_id, WYSubscriptionCallback callback, gpointer user_data,
                   GMainContext *context, GDestroyNotify notify, GError **error);
gboolean read_state(WYEventHandler *h, const WYEventKeyValueSet *filter, GPtrArray **events,
                    GError **error);
// A matching event from the service, which this takes.
void receive(ServiceEvent *event, SubscriptionDetails *d);

// ---------------------------------------------------------------------------
// Into the service's terms (wy_event_handler_service.cpp)

// A refused declaration or subscription: WY_EVENT_ERROR_UNAVAILABLE with the
// service's words when it could not reach its daemon, else code and message.
gboolean unavailable_or(GError **error, WYEventErrorCode code, const gchar *message) noexcept;

// Translates one key of a set into the service declaration.
gboolean declare_key(EventDeclaration *declaration, const NameSpaceKeyPair *pair,
                     const ValueElement *element, gboolean stateless, GError **error);

// One value into a prepared event. An element value is checked again unless
// known holds the same text for its key (a text that went out before, after
// its tree was checked, needs no second look: only the text goes out) or
// check_tree is false, for a tree that its set vouches for
// (key_value_set_trees_checked).
gboolean set_event_value(ServiceEvent *event, const NameSpaceKeyPair *pair,
                         const ValueElement *element, GError **error,
                         const SentValues *known = nullptr, bool check_tree = true) noexcept;

// Puts every value of set into a service event; stops at the first refusal.
// Trees are checked again only when the set cannot vouch for them.
gboolean put_values(const WYEventKeyValueSet *set, ServiceEvent *event, GError **error,
                    const SentValues *known = nullptr);

// The values of a send on a stateful declaration, which must fit what was
// declared.
gboolean put_declared_values(const WYEventKeyValueSet *set, ServiceEvent *event,
                             const DeclarationDetails *details, GError **error,
                             const SentValues *known = nullptr);

// One instance's state into a prepared event (which carries the declared
// values): the declared source and data values, then what its last send set.
// The same keys and values as that send delivered.
void fill_state(ServiceEvent *event, const WYEventKeyValueSet *declared, const SentValues *sent);

// A filter set as the service's expression; NULL with the error when refused.
ExpressionPtr filter_expression(const WYEventKeyValueSet *key_value_set, GError **error);

}  // namespace wy::handler
