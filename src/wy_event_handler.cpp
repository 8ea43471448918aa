// The event handler: one application's connection to the event service, with
// its declarations and subscriptions.
//
// Locking. `lock` guards the handles, tables, counts and flags of the record.
// It is held across calls into the event service where a window would
// otherwise open between reading a handle or record and using it; that is
// safe because the service never calls back from inside a call and never runs
// a callback while holding a lock of its own. The completion waits hold only
// their own mutex while they sleep, so that a confirmation can take `lock`.
// Lock order: `lock` before a wait mutex.
//
// Lifetime. The record is released by whichever comes last: the free, or the
// last confirmation outstanding after it. Both decide under `lock`, and the
// `released` flag makes sure exactly one of them does it.

#include <unistd.h>

#include <utility>
#include <vector>

#include "declared_set.h"
#include "event_service.h"
#include "lock.h"
#include "private.h"
#include "wypackage.h"

namespace {

using HandlerLock = wy::Lock<GRecMutex>;
using WaitLock = wy::Lock<GMutex>;

constexpr gint64 kConfirmationWait = 2 * G_TIME_SPAN_SECOND;

using DeclarationPtr = std::unique_ptr<EventDeclaration, wy::Deleter<event_declaration_free>>;
using ExpressionPtr = std::unique_ptr<SubscribeExpression, wy::Deleter<subscribe_expression_free>>;
using ServiceEventPtr = std::unique_ptr<ServiceEvent, wy::Deleter<event_free>>;
using DeclarationDetailsPtr =
    std::unique_ptr<DeclarationDetails, wy::Deleter<declaration_details_free>>;
using SubscriptionDetailsPtr =
    std::unique_ptr<SubscriptionDetails, wy::Deleter<subscription_details_free>>;
using ListPtr = std::unique_ptr<GList, wy::Deleter<g_list_free>>;

// What differs between the producer side (declarations) and the consumer side
// (subscriptions) of a handler; the lifecycle code below serves both.
struct DeclarationSide {
  using Handle = EventProducer;
  static constexpr const gchar *kNameFormat = "%s Producer";
  static constexpr WYEventErrorCode kCode = WY_EVENT_ERROR_UNDECLARE;
  static constexpr const gchar *kNoHandle = "No declarations have been registered";
  static constexpr const gchar *kRefused = "No such declaration";

  static Handle *&handle(WYEventHandler *h) { return h->producer; }
  static GHashTable *&table(WYEventHandler *h) { return h->declarations; }
  static guint &count(WYEventHandler *h) { return h->declaration_count; }
  static GMutex &mutex(WYEventHandler *h) { return h->undeclare_mutex; }
  static GCond &cond(WYEventHandler *h) { return h->undeclare_cond; }
  static gboolean &pending(WYEventHandler *h) { return h->undeclare_pending; }

  static Handle *open(const gchar *name) { return event_producer_new(name); }
  static void close(Handle *handle) { event_producer_free(handle); }
  static void free_details(gpointer d) {
    declaration_details_free(static_cast<DeclarationDetails *>(d));
  }
  static gboolean request_removal(Handle *handle, guint id, WYEventHandler *h) {
    return event_producer_undeclare_and_notify(handle, id,
                                               wy_event_handler_undeclare_complete_callback, h);
  }
};

struct SubscriptionSide {
  using Handle = EventConsumer;
  static constexpr const gchar *kNameFormat = "%s Consumer";
  static constexpr WYEventErrorCode kCode = WY_EVENT_ERROR_UNSUBSCRIBE;
  static constexpr const gchar *kNoHandle = "No subscriptions have been registered";
  static constexpr const gchar *kRefused = "No such subscription";

  static Handle *&handle(WYEventHandler *h) { return h->consumer; }
  static GHashTable *&table(WYEventHandler *h) { return h->subscriptions; }
  static guint &count(WYEventHandler *h) { return h->subscription_count; }
  static GMutex &mutex(WYEventHandler *h) { return h->unsubscribe_mutex; }
  static GCond &cond(WYEventHandler *h) { return h->unsubscribe_cond; }
  static gboolean &pending(WYEventHandler *h) { return h->unsubscribe_pending; }

  static Handle *open(const gchar *name) { return event_consumer_new(name); }
  static void close(Handle *handle) { event_consumer_free(handle); }
  static void free_details(gpointer d) {
    subscription_details_free(static_cast<SubscriptionDetails *>(d));
  }
  static gboolean request_removal(Handle *handle, guint id, WYEventHandler *h) {
    return event_consumer_unsubscribe_and_notify(
        handle, id, wy_event_handler_unsubscribe_complete_callback, h, nullptr);
  }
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
  }
  if (!Side::table(h))
    Side::table(h) =
        g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr, Side::free_details);
}

// Destroys the side's table and takes its handle out of the record. Caller
// holds `lock`; it closes the handle once `lock` is released, since closing
// may wait for a callback of that handle, and a callback may wait for `lock`.
template <class Side>
typename Side::Handle *detach_side(WYEventHandler *h) {
  if (GHashTable *table = std::exchange(Side::table(h), nullptr)) g_hash_table_destroy(table);
  return std::exchange(Side::handle(h), nullptr);
}

template <class Side>
void close_handle(typename Side::Handle *handle) {
  if (handle) Side::close(handle);
}

// Asks the service to remove one id and waits at most two seconds for its
// confirmation. TRUE once the service has accepted, confirmed or not.
template <class Side>
gboolean remove_and_wait(WYEventHandler *h, guint id, GError **error) {
  HandlerLock guard(&h->lock);
  auto *handle = Side::handle(h);
  if (!handle) return wy::fail(error, Side::kCode, Side::kNoHandle);
  WaitLock wait(&Side::mutex(h));
  Side::pending(h) = TRUE;
  if (!Side::request_removal(handle, id, h)) {
    Side::pending(h) = FALSE;
    return wy::fail(error, Side::kCode, Side::kRefused);
  }
  // The confirmation needs `lock`; from here on only the wait mutex is held.
  guard.unlock();
  const gint64 deadline = g_get_monotonic_time() + kConfirmationWait;
  while (Side::pending(h)) {
    if (!wait.wait_until(&Side::cond(h), deadline)) {
      Side::pending(h) = FALSE;
      break;
    }
  }
  return TRUE;
}

// Under `lock`: TRUE for the one caller that is to release the record.
bool claim_release(WYEventHandler *h) {
  if (!h->free_requested || h->released) return false;
  if (h->declaration_count + h->subscription_count != 0) return false;
  h->released = TRUE;
  return true;
}

void release(WYEventHandler *h) {
  // Sides left open without entries, after a declaration or subscription
  // that the service refused.
  EventProducer *producer;
  EventConsumer *consumer;
  {
    HandlerLock guard(&h->lock);
    producer = detach_side<DeclarationSide>(h);
    consumer = detach_side<SubscriptionSide>(h);
  }
  close_handle<DeclarationSide>(producer);
  close_handle<SubscriptionSide>(consumer);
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
  typename Side::Handle *closing = nullptr;
  {
    HandlerLock guard(&h->lock);
    if (Side::table(h)) g_hash_table_remove(Side::table(h), GUINT_TO_POINTER(id));
    guint &count = Side::count(h);
    if (count > 0) count--;
    if (count == 0) closing = detach_side<Side>(h);
    {
      // The flag is written by the waiter under the wait mutex: read it there.
      WaitLock wait(&Side::mutex(h));
      if (Side::pending(h)) {
        Side::pending(h) = FALSE;
        g_cond_broadcast(&Side::cond(h));
      }
    }
    last = claim_release(h);
  }
  close_handle<Side>(closing);
  if (last) release(h);
}

// Removes every id of the side, one at a time, without holding `lock` across
// the waits.
template <class Side>
void teardown(WYEventHandler *h) {
  std::vector<guint> ids;
  {
    HandlerLock guard(&h->lock);
    if (!Side::handle(h) || !Side::table(h)) return;
    ids.reserve(g_hash_table_size(Side::table(h)));
    GHashTableIter it;
    gpointer key;
    g_hash_table_iter_init(&it, Side::table(h));
    while (g_hash_table_iter_next(&it, &key, nullptr)) ids.push_back(GPOINTER_TO_UINT(key));
  }
  for (guint id : ids) remove_and_wait<Side>(h, id, nullptr);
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
  const wy::ValueTypeInfo *type = wy::value_type_info(wy::type_number(element->value_type));
  if (!type)
    return failf(error, WY_EVENT_ERROR_GENERAL, "Internal error, unrecognized value type: %d",
                 wy::type_number(element->value_type));
  if (!wy::check_element_value(element->element_value, element->element_xml, key, error))
    return FALSE;

  // Data keys are declared without a value: their state comes from the
  // state requests.
  const gboolean added = element->defined && !element->is_data
                             ? event_declaration_add_key_value(
                                   declaration, key, wy::service_value(element), type->service_code)
                             : event_declaration_add_key(declaration, key, type->service_code);
  if (!added)
    return failf(error, WY_EVENT_ERROR_INVALID_ARGUMENT, "Declaration failed for key: %s", key);
  if (!event_declaration_set_name_space(declaration, key, pair->name_space))
    return failf(error, WY_EVENT_ERROR_INVALID_ARGUMENT, "Invalid namespace: %s for key: %s",
                 pair->name_space, key);
  auto apply = [&](const gchar *tag) {
    return event_declaration_add_key_tag(declaration, key, tag)
               ? TRUE
               : failf(error, WY_EVENT_ERROR_TAG, "Could not apply the tag %s to the key %s", tag,
                       key);
  };
  for (const GList *l = element->tags; l; l = l->next)
    if (!apply(static_cast<const gchar *>(l->data))) return FALSE;
  // Receivers know an element key by its tag, which an element declared
  // without a value does not carry.
  if (wy::type_number(element->value_type) == WY_VALUE_TYPE_ELEMENT &&
      !value_element_has_tag(element, wy::kTagElement) && !apply(wy::kTagElement))
    return FALSE;
  if (element->key_nice_name || element->value_nice_name)
    event_declaration_set_nice_names(declaration, key, element->key_nice_name,
                                     element->value_nice_name);
  return TRUE;
}

// Enters a new id in the side's table. Caller holds `lock`.
template <class Side>
void enter(WYEventHandler *h, guint id, gpointer details) {
  g_hash_table_insert(Side::table(h), GUINT_TO_POINTER(id), details);
  Side::count(h)++;
}

// Puts every value of set into a service event; stops at the first refusal.
gboolean put_values(const WYEventKeyValueSet *set, ServiceEvent *event, GError **error) {
  return wy::all_entries(set, [&](const NameSpaceKeyPair *pair, const ValueElement *element) {
    return wy_event_handler_set_event_value(event, pair->key, element, error) != FALSE;
  });
}

// Translates one key of a filter set into the subscribe expression.
gboolean add_filter_key(SubscribeExpression *expression, const NameSpaceKeyPair *pair,
                        const ValueElement *element, GError **error) {
  gboolean added;
  if (!element->defined) {
    added = subscribe_expression_add_key(expression, pair->key);
  } else if (wy::type_number(element->value_type) == WY_VALUE_TYPE_ELEMENT) {
    return fail(error, WY_EVENT_ERROR_INVALID_ARGUMENT,
                "Cannot subscribe to specific element items");
  } else {
    wy::GCharPtr text(value_element_to_string(element));
    added = subscribe_expression_add_key_value(expression, pair->key, text.get());
  }
  if (!added)
    return failf(error, WY_EVENT_ERROR_INVALID_ARGUMENT, "Could not add key: %s to subscription",
                 pair->key);
  subscribe_expression_set_name_space(expression, pair->key, pair->name_space);
  return TRUE;
}

}  // namespace

// ---------------------------------------------------------------------------
// Records

extern "C" DeclarationDetails *declaration_details_new(const WYEventKeyValueSet *key_value_set,
                                                       gboolean keeps_state,
                                                       WYDeclarationCompleteCallback callback,
                                                       gpointer user_data) noexcept {
  auto *details = g_slice_new0(DeclarationDetails);
  details->keeps_state = keeps_state;
  details->key_value_set = key_value_set ? wy_event_key_value_set_copy(key_value_set) : nullptr;
  details->callback = callback;
  details->user_data = user_data;
  return details;
}

extern "C" void declaration_details_free(DeclarationDetails *details) noexcept {
  if (!details) return;
  wy_event_key_value_set_free(details->key_value_set);
  g_slice_free(DeclarationDetails, details);
}

extern "C" SubscriptionDetails *subscription_details_new(guint subscription_id,
                                                         WYSubscriptionCallback callback,
                                                         gpointer user_data) noexcept {
  auto *details = g_slice_new0(SubscriptionDetails);
  details->subscription_id = subscription_id;
  details->callback = callback;
  details->user_data = user_data;
  return details;
}

extern "C" void subscription_details_free(SubscriptionDetails *details) noexcept {
  if (details) g_slice_free(SubscriptionDetails, details);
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
  wy_event_handler_teardown_declarations(handler);
  wy_event_handler_teardown_subscriptions(handler);
  {
    HandlerLock guard(&handler->lock);
    handler->free_requested = TRUE;
  }
  wy_event_handler_destroy_if_ready(handler);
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
  confirm_removal<DeclarationSide>(declaration_id, static_cast<WYEventHandler *>(handler), error);
}

extern "C" void wy_event_handler_unsubscribe_complete_callback(guint subscription_id,
                                                               gpointer handler,
                                                               GError *error) noexcept {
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
  if (!wy::all_entries(key_value_set, [&](const NameSpaceKeyPair *pair, const ValueElement *e) {
        return declare_key(declaration.get(), pair, e, stateless, error) != FALSE;
      }))
    return FALSE;

  // Held from opening the producer to entering the declaration, so that the
  // last confirmation of another declaration cannot close it in between.
  HandlerLock guard(&handler->lock);
  wy_event_handler_setup_declarations(handler);
  DeclarationDetailsPtr details(declaration_details_new(key_value_set, TRUE, callback, user_data));
  details->handler = handler;

  if (!stateless &&
      !wy::all_entries(key_value_set, [&](const NameSpaceKeyPair *pair, const ValueElement *e) {
        if (!value_element_is_data(e)) return true;
        if (event_declaration_set_property(declaration.get(), pair->key,
                                           wy_event_handler_declaration_callback, details.get()))
          return true;
        failf(error, WY_EVENT_ERROR_INVALID_ARGUMENT, "Key not accepted as state: %s", pair->key);
        return false;
      }))
    return FALSE;

  const guint id = event_producer_declare_and_notify(handler->producer, declaration.get(),
                                                     wy_event_handler_declaration_complete_callback,
                                                     details.get());
  if (id == 0) return fail(error, WY_EVENT_ERROR_GENERAL, "Failed to declare event");
  enter<DeclarationSide>(handler, id, details.release());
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
  if (!wy::all_entries(key_value_set, [&](const NameSpaceKeyPair *pair, const ValueElement *e) {
        if (!e->defined) {
          failf(error, WY_EVENT_ERROR_INVALID_ARGUMENT, "The value for key: %s is undefined",
                pair->key);
          return false;
        }
        const wy::ValueTypeInfo *type = wy::value_type_info(wy::type_number(e->value_type));
        if (!type) {
          failf(error, WY_EVENT_ERROR_GENERAL, "Internal error, unrecognized value_type: %d",
                wy::type_number(e->value_type));
          return false;
        }
        append(pair->key);
        append(const_cast<gpointer>(wy::service_value(e)));
        append(GUINT_TO_POINTER(type->service_code));
        return true;
      }))
    return FALSE;
  values.reset(g_list_reverse(values.release()));

  HandlerLock guard(&handler->lock);  // as in wy_event_handler_declare
  wy_event_handler_setup_declarations(handler);
  DeclarationDetailsPtr details(declaration_details_new(nullptr, FALSE, callback, user_data));
  details->handler = handler;
  const guint id = event_producer_register_and_notify_list(
      handler->producer, template_name, wy_event_handler_declaration_complete_callback,
      details.get(), values.get());
  *declaration_id = id;
  if (id == 0)
    return fail(error, WY_EVENT_ERROR_INVALID_ARGUMENT,
                "The supplied KeyValueSet does not match the template values");
  enter<DeclarationSide>(handler, id, details.release());
  return TRUE;
}

extern "C" void wy_event_handler_declaration_complete_callback(guint declaration_id,
                                                               gpointer details) noexcept {
  const auto *d = static_cast<const DeclarationDetails *>(details);
  // The declaring thread writes the caller's id under `lock` after the
  // service has the declaration: wait for that call to return, so that the
  // callback sees the id stored and does not race with the store.
  if (d->handler) {
    HandlerLock guard(&d->handler->lock);
  }
  if (d->callback) d->callback(declaration_id, d->user_data);
}

extern "C" void wy_event_handler_declaration_callback(ServiceEvent *event,
                                                      gpointer details) noexcept {
  const auto *d = static_cast<const DeclarationDetails *>(details);
  if (!d->key_value_set) return;
  // A send on another thread may be writing the stored set.
  HandlerLock guard(&d->handler->lock);
  wy::for_each_entry(d->key_value_set, [event](NameSpaceKeyPair *pair, ValueElement *element) {
    if (value_element_is_source(element) || value_element_is_data(element))
      wy_event_handler_set_event_value(event, pair->key, element, nullptr);
  });
}

extern "C" gboolean wy_event_handler_set_event_value(ServiceEvent *event, const gchar *key,
                                                     const ValueElement *element,
                                                     GError **error) noexcept {
  if (!wy::value_type_info(wy::type_number(element->value_type)))
    return failf(error, WY_EVENT_ERROR_GENERAL, "Internal error, unrecognized value type: %d",
                 wy::type_number(element->value_type));
  if (!wy::check_element_value(element->element_value, element->element_xml, key, error))
    return FALSE;
  if (!event_set_value(event, key, wy::service_value(element),
                       wy::type_number(element->value_type)))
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
  if (!put_values(key_value_set, event, error)) return FALSE;
  declared.record();
  return TRUE;
}

extern "C" gboolean wy_event_handler_send_event(WYEventHandler *handler, guint declaration_id,
                                                const WYEvent *event, GError **error) noexcept {
  // Held to the end: a confirmation on the service's thread could otherwise
  // free the declaration's record, or the producer, while the send uses them,
  // and a state request could read the stored set while it is being written.
  HandlerLock guard(&handler->lock);
  if (!handler->producer) return fail(error, WY_EVENT_ERROR_SEND, "No events have been declared");
  auto *details = handler->declarations
                      ? static_cast<DeclarationDetails *>(g_hash_table_lookup(
                            handler->declarations, GUINT_TO_POINTER(declaration_id)))
                      : nullptr;
  if (!details) return fail(error, WY_EVENT_ERROR_SEND, "No such event declaration");

  ServiceEventPtr prepared(event_producer_prepare_event(handler->producer, declaration_id));
  if (!prepared) return fail(error, WY_EVENT_ERROR_GENERAL, "Failed to send event");
  const gboolean filled =
      details->keeps_state
          ? wy_event_handler_prepare_dynamic_event(event->key_value_set, prepared.get(), details,
                                                   error)
          : wy_event_handler_prepare_static_event(event->key_value_set, prepared.get(), error);
  if (!filled) return FALSE;
  event_set_timestamp(prepared.get(), event->time_stamp.tv_sec, event->time_stamp.tv_usec);

  GError *service_error = nullptr;
  const gboolean sent =
      event_producer_send_event(handler->producer, prepared.get(), &service_error);
  wy::ErrorPtr service_error_guard(service_error);
  if (sent) return TRUE;
  if (g_error_matches(service_error, g_quark_from_static_string("event-error-quark"), 7))
    return fail(error, WY_EVENT_ERROR_SEND, "One or more keys have unset values");
  return fail(error, WY_EVENT_ERROR_SEND, "Failed to send event");
}

// ---------------------------------------------------------------------------
// Subscribing

extern "C" gboolean wy_event_handler_subscribe(WYEventHandler *handler,
                                               const WYEventKeyValueSet *key_value_set,
                                               guint *subscription_id,
                                               WYSubscriptionCallback callback, gpointer user_data,
                                               GError **error) noexcept {
  ExpressionPtr expression(subscribe_expression_new());
  if (!wy::all_entries(key_value_set, [&](const NameSpaceKeyPair *pair, const ValueElement *e) {
        return add_filter_key(expression.get(), pair, e, error) != FALSE;
      }))
    return FALSE;

  // Held from opening the consumer to entering the subscription (see
  // wy_event_handler_declare); deliveries wait on it to read the new id.
  HandlerLock guard(&handler->lock);
  wy_event_handler_setup_subscriptions(handler);
  SubscriptionDetailsPtr details(subscription_details_new(0, callback, user_data));
  details->handler = handler;
  const guint id = event_consumer_subscribe(handler->consumer, expression.get(),
                                            wy_event_handler_subscription_callback, details.get());
  if (id == 0) return fail(error, WY_EVENT_ERROR_SUBSCRIBE, "Failed to setup subscription");
  // The caller's copy first: a delivery that sees the published id runs the
  // callback at once, and the callback may read the caller's copy.
  *subscription_id = id;
  // Published atomically too: deliveries read it without `lock` once it is set.
  g_atomic_int_set(&details->subscription_id, id);
  enter<SubscriptionSide>(handler, id, details.release());
  return TRUE;
}

extern "C" void wy_event_handler_subscription_callback(ServiceEvent *event,
                                                       gpointer details) noexcept {
  const auto *d = static_cast<const SubscriptionDetails *>(details);
  WYEvent *received = event_object_from_event(event);
  event_free(event);
  // The subscribing thread stores the id under `lock`, and a delivery may
  // come before that call has returned: until the id is seen, wait for the
  // subscribing thread by taking `lock`. Once set, the id never changes, so
  // later deliveries need not contend with the handler's other callers.
  guint id = g_atomic_int_get(&d->subscription_id);
  if (id == 0) {
    HandlerLock guard(&d->handler->lock);
    id = d->subscription_id;
  }
  if (d->callback)
    d->callback(id, received, d->user_data);
  else
    wy_event_free(received);
}
