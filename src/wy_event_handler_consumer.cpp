// The consumer side of a handler: subscriptions, the events delivered to
// them, and reads of the current state.
#include "wy_event_handler_private.h"

namespace wy::handler {

namespace {

// Hands a received event to the application; without a callback it has
// nowhere to go and is freed.
void deliver(WYSubscriptionCallback callback, guint id, WYEvent *event, gpointer user_data) {
  if (callback)
    callback(id, event, user_data);
  else
    wy_event_free(event);
}

}  // namespace

gboolean subscribe(WYEventHandler *h, const WYEventKeyValueSet *set, guint flags,
                   guint *subscription_id, WYSubscriptionCallback callback, gpointer user_data,
                   GMainContext *context, GDestroyNotify notify, GError **error) {
  ExpressionPtr expression = filter_expression(set, error);
  if (!expression) return FALSE;

  // Held from opening the consumer to entering the subscription (see
  // declare); deliveries wait on it to read the new id.
  HandlerLock guard(&h->lock);
  open_side<SubscriptionSide>(h);
  SubscriptionRef record(new_subscription(h, callback, user_data, context, notify));
  if (record->source) g_source_attach(record->source, context);
  const guint id = called(
      "event_consumer_subscribe", 0u,
      flags == WY_EVENT_SUBSCRIBE_DEFAULT
          ? event_consumer_subscribe(h->consumer, expression.get(),
                                     wy_event_handler_subscription_callback, &record->details)
          : event_consumer_subscribe_full(h->consumer, expression.get(), flags,
                                          wy_event_handler_subscription_callback,
                                          &record->details));
  if (id == 0) {
    if (record->source) {
      // Nothing was ever queued, so the source never ran: take it and its
      // reference back here. The caller keeps its user data; notify is not run.
      g_atomic_int_set(&record->ended, 1);
      g_source_destroy(record->source);
      drop_reference(record.get());
    }
    return unavailable_or(error, WY_EVENT_ERROR_SUBSCRIBE, "Failed to setup subscription");
  }
  // The caller's copy first: a delivery that sees the published id runs the
  // callback at once, and the callback may read the caller's copy.
  *subscription_id = id;
  // Published atomically too: deliveries read it without `lock` once it is set.
  g_atomic_int_set(&record->details.subscription_id, id);
  add_record<SubscriptionSide>(h, id, record.release());
  return TRUE;
}

gboolean read_state(WYEventHandler *h, const WYEventKeyValueSet *filter, GPtrArray **events,
                    GError **error) {
  ExpressionPtr expression;
  if (filter) {
    expression = filter_expression(filter, error);
    if (!expression) return FALSE;
  }
  // A consumer of its own, so that nothing the handler's subscriptions do
  // can close it under the read.
  gchar *app_name;
  {
    HandlerLock guard(&h->lock);
    app_name = g_strdup(h->app_name);
  }
  GCharPtr name(g_strdup_printf(SubscriptionSide::kNameFormat, app_name));
  g_free(app_name);
  std::unique_ptr<EventConsumer, Deleter<event_consumer_free>> reader(
      SubscriptionSide::open(name.get()));
  if (!reader) return fail(error, WY_EVENT_ERROR_GENERAL, "The event service cannot be reached");
  GPtrArray *found = nullptr;
  GError *service_error = nullptr;
  const gboolean read =
      called("event_consumer_read_state", 0u,
             event_consumer_read_state(reader.get(), expression.get(), kConfirmationWait, &found,
                                       &service_error));
  ErrorPtr service_error_guard(service_error);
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

void receive(ServiceEvent *event, SubscriptionDetails *d) {
  Subscription *s = subscription_of(d);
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
    if (queue_delivery(s, received)) return;
  } else if (!ended(s)) {
    return deliver(d->callback, id, received, d->user_data);
  }
  wy_event_free(received);
}

}  // namespace wy::handler
