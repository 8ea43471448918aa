// The event handler's C face: each function checks its arguments and hands
// over to the handler's internals (see wy_event_handler_private.h for how
// they lock, wait and end).
#include <cstring>

#include "wy_event_handler_private.h"

using namespace wy::handler;
using wy::fail;
using wy::failf;

// ---------------------------------------------------------------------------
// Records

extern "C" DeclarationDetails *declaration_details_new(const WYEventKeyValueSet *key_value_set,
                                                       gboolean keeps_state,
                                                       WYDeclarationCompleteCallback callback,
                                                       gpointer user_data) noexcept {
  // The nullptr stands where a handler would go, so this record belongs to no handler. Callers see
  // only the details embedded in it, and must give that same pointer to declaration_details_free,
  // which finds the enclosing record from it.
  return &new_declaration(nullptr, key_value_set, keeps_state, callback, user_data)->details;
}

extern "C" void declaration_details_free(DeclarationDetails *details) noexcept {
  // The details are one member of a larger record, so the whole record is recovered and finalized;
  // freeing the details pointer itself would pass the wrong object. NULL is ignored.
  if (details) finalize(declaration_of(details));
}

extern "C" SubscriptionDetails *subscription_details_new(guint subscription_id,
                                                         WYSubscriptionCallback callback,
                                                         gpointer user_data) noexcept {
  // No handler, context or notify goes in, whereas subscribe() passes all three on from its own
  // caller.
  Subscription *record = new_subscription(nullptr, callback, user_data, nullptr, nullptr);
  // A plain store will do, as no other thread can know the record yet. subscribe() has to store
  // the id atomically, because there the service already holds the details when the id becomes
  // known.
  record->details.subscription_id = subscription_id;
  return &record->details;
}

extern "C" void subscription_details_free(SubscriptionDetails *details) noexcept {
  // As for declarations: NULL is ignored, and the enclosing record is finalized rather than the
  // member the caller holds.
  if (details) finalize(subscription_of(details));
}

// ---------------------------------------------------------------------------
// Lifecycle

extern "C" WYEventHandler *wy_event_handler_new(void) noexcept {
  return new_handler();
}

extern "C" void wy_event_handler_free(WYEventHandler *handler) noexcept {
  free_handler(handler);
}

extern "C" void wy_event_handler_setup_declarations(WYEventHandler *handler) noexcept {
  // The template argument selects which half of the handler is meant. The functions below that
  // come in pairs share one body in the internals and differ only in this type.
  open_side<DeclarationSide>(handler);
}

extern "C" void wy_event_handler_setup_subscriptions(WYEventHandler *handler) noexcept {
  // Calling this before subscribing is optional: subscribe() opens the same side itself, under the
  // handler's lock.
  open_side<SubscriptionSide>(handler);
}

extern "C" void wy_event_handler_teardown_declarations(WYEventHandler *handler) noexcept {
  teardown<DeclarationSide>(handler);
}

extern "C" void wy_event_handler_teardown_subscriptions(WYEventHandler *handler) noexcept {
  teardown<SubscriptionSide>(handler);
}

extern "C" void wy_event_handler_destroy_if_ready(WYEventHandler *handler) noexcept {
  destroy_if_ready(handler);
}

extern "C" gboolean wy_event_handler_undeclare(WYEventHandler *handler, guint declaration_id,
                                               GError **error) noexcept {
  // The confirmation comes in through wy_event_handler_undeclare_complete_callback, which must
  // name the same side type as this call.
  return remove_and_wait<DeclarationSide>(handler, declaration_id, error);
}

extern "C" gboolean wy_event_handler_unsubscribe(WYEventHandler *handler, guint subscription_id,
                                                 GError **error) noexcept {
  return remove_and_wait<SubscriptionSide>(handler, subscription_id, error);
}

extern "C" void wy_event_handler_undeclare_complete_callback(guint declaration_id, gpointer handler,
                                                             GError *error) noexcept {
  // A named object, so that it lasts until the function returns and covers the call into the
  // internals. An unnamed temporary would be gone before the next statement. The other service
  // callbacks here do the same.
  InServiceCallback in_callback;
  WY_DEBUG("undeclare of %u confirmed", declaration_id);
  // The gpointer is the handler itself here, while the declaration, event and completion callbacks
  // get a details pointer. The cast is unchecked, so whoever registers the callback must pass the
  // matching type.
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
  // User data alone could never reach anyone, so it is refused before anything is declared. A
  // callback without user data is accepted, and so is neither.
  if (!callback && user_data)
    return fail(error, WY_EVENT_ERROR_INVALID_ARGUMENT,
                "User data supplied without a callback function.");
  return declare(handler, key_value_set, stateless, declaration_id, callback, user_data, error);
}

extern "C" gboolean wy_event_handler_declare_from_template(
    WYEventHandler *handler, const gchar *template_name, const WYEventKeyValueSet *key_value_set,
    guint *declaration_id, WYDeclarationCompleteCallback callback, gpointer user_data,
    GError **error) noexcept {
  return declare_from_template(handler, template_name, key_value_set, declaration_id, callback,
                               user_data, error);
}

extern "C" void wy_event_handler_declaration_complete_callback(guint declaration_id,
                                                               gpointer details) noexcept {
  InServiceCallback in_callback;
  complete_declaration(declaration_id, static_cast<const DeclarationDetails *>(details));
}

extern "C" void wy_event_handler_declaration_callback(ServiceEvent *event,
                                                      gpointer details) noexcept {
  InServiceCallback in_callback;
  fill_latest_state(event, static_cast<const DeclarationDetails *>(details));
}

extern "C" gboolean wy_event_handler_set_event_value(ServiceEvent *event, const gchar *key,
                                                     const ValueElement *element,
                                                     GError **error) noexcept {
  // The key goes in without a namespace. The const_cast only fits it to the pair's non-const
  // field. The pair lives on this stack frame and borrows the caller's key, so it is good only for
  // the duration of the call.
  NameSpaceKeyPair pair = {nullptr, const_cast<gchar *>(key)};
  return set_event_value(event, &pair, element, error);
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
  // Unlike the static variant, this one also hands over the declaration's details along with the
  // set and the event.
  return put_declared_values(key_value_set, event, details, error);
}

extern "C" gboolean wy_event_handler_send_event(WYEventHandler *handler, guint declaration_id,
                                                const WYEvent *event, GError **error) noexcept {
  return send_event(handler, declaration_id, event, error);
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
  // A flag added to the enumeration must be added here as well, or callers using it are refused.
  constexpr guint kKnownFlags = WY_EVENT_SUBSCRIBE_DELETED | WY_EVENT_SUBSCRIBE_NO_INITIAL_STATE;
  // Only the offending bits are reported: a known flag combined with an unknown 0x100 gives
  // "0x100". Zero has no bits to object to and passes.
  if (bits & ~kKnownFlags)
    return failf(error, WY_EVENT_ERROR_INVALID_ARGUMENT, "Unknown subscribe flags: 0x%x",
                 bits & ~kKnownFlags);
  // NULL is the caller's thread-default context, which may be the global default.
  GMainContext *target = context ? context : g_main_context_get_thread_default();
  // The context is resolved to a real one because a null context is what
  // wy_event_handler_subscribe passes for a subscription without one. When this returns FALSE,
  // notify has not been run and the user data is still the caller's.
  return subscribe(handler, key_value_set, bits, subscription_id, callback, user_data,
                   target ? target : g_main_context_default(), notify, error);
}

extern "C" gboolean wy_event_handler_subscribe(WYEventHandler *handler,
                                               const WYEventKeyValueSet *key_value_set,
                                               guint *subscription_id,
                                               WYSubscriptionCallback callback, gpointer user_data,
                                               GError **error) noexcept {
  // The default flags make subscribe() use the service's plain call instead of the full one. A
  // record without a source has its callback run by receive() directly, on the thread that
  // delivers the event.
  return subscribe(handler, key_value_set, WY_EVENT_SUBSCRIBE_DEFAULT, subscription_id, callback,
                   user_data, nullptr, nullptr, error);
}

extern "C" gboolean wy_event_handler_read_state(WYEventHandler *handler,
                                                const WYEventKeyValueSet *filter,
                                                GPtrArray **events, GError **error) noexcept {
  // A NULL filter is allowed and reads without an expression, so only the handler and the result
  // pointer are checked.
  if (!handler || !events)
    return fail(error, WY_EVENT_ERROR_INVALID_ARGUMENT, "No handler or no place for the events");
  // The array is stored in events only on success. It frees its events with itself, so the caller
  // has just the array to release.
  return read_state(handler, filter, events, error);
}

extern "C" void wy_event_handler_subscription_callback(ServiceEvent *event,
                                                       gpointer details) noexcept {
  InServiceCallback in_callback;
  // receive() takes over the event and frees it on every path, so it must not be touched after
  // this call. The first delivery may come before the subscribing call has stored the id;
  // receive() copes with that.
  receive(event, static_cast<SubscriptionDetails *>(details));
}
