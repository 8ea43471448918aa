// The client interface: each call goes to the back-end this process uses,
// chosen once, by WYEVENT_SERVICE, as the first handle opens.
#include "backend.h"
#include "core.h"
#include "dispatcher.h"

namespace evs {

Backend &backend() {
  static Backend &chosen = [&]() -> Backend & {
    const gchar *service = g_getenv("WYEVENT_SERVICE");
    std::string_view s = service ? service : "";
    if (s.empty() || s == "embedded") return embedded_backend();
    if (s.starts_with("unix:")) return unix_backend(service + 5);
    g_warning(
        "WYEVENT_SERVICE=%s is neither \"embedded\" nor \"unix:PATH\": the event service refuses "
        "every handle",
        service);
    return unix_backend(nullptr);
  }();
  return chosen;
}

}  // namespace evs

using evs::backend;
using evs::refused;

extern "C" EventProducer *event_producer_new(const gchar *name) noexcept {
  if (refused(__func__)) return nullptr;
  return backend().open_producer(name);
}

extern "C" void event_producer_free(EventProducer *producer) noexcept {
  if (producer) backend().close(producer);
}

extern "C" EventConsumer *event_consumer_new(const gchar *name) noexcept {
  if (refused(__func__)) return nullptr;
  return backend().open_consumer(name);
}

extern "C" void event_consumer_free(EventConsumer *consumer) noexcept {
  if (consumer) backend().close(consumer);
}

extern "C" guint event_producer_declare_and_notify(EventProducer *producer,
                                                   EventDeclaration *declaration,
                                                   EventDeclarationCompleteFunc callback,
                                                   gpointer user_data) noexcept {
  if (refused(__func__) || !producer || !declaration) return 0;
  return backend().declare(producer, *declaration, callback, user_data);
}

extern "C" guint event_producer_register_and_notify_list(EventProducer *producer,
                                                         const gchar *template_name,
                                                         EventDeclarationCompleteFunc callback,
                                                         gpointer user_data,
                                                         GList *values) noexcept {
  if (refused(__func__) || !producer || !template_name) return 0;
  return backend().register_from_template(producer, template_name, callback, user_data, values);
}

extern "C" gboolean event_producer_undeclare_and_notify(EventProducer *producer,
                                                        guint declaration_id,
                                                        EventDoneFunc callback,
                                                        gpointer user_data) noexcept {
  if (refused(__func__) || !producer) return FALSE;
  return backend().undeclare(producer, declaration_id, callback, user_data);
}

extern "C" ServiceEvent *event_producer_prepare_event(EventProducer *producer,
                                                      guint declaration_id) noexcept {
  if (refused(__func__) || !producer) return nullptr;
  return backend().prepare(producer, declaration_id);
}

extern "C" gboolean event_producer_send_event(EventProducer *producer, ServiceEvent *event,
                                              GError **error) noexcept {
  if (refused(__func__) || !producer || !event) {
    evs::set_error(error, EVENT_ERROR_FAILED, "The event was refused");
    return FALSE;
  }
  return backend().send(producer, *event, error);
}

extern "C" guint event_consumer_subscribe(EventConsumer *consumer, SubscribeExpression *expression,
                                          EventDeliveryFunc callback, gpointer user_data) noexcept {
  if (refused(__func__) || !consumer || !expression || !callback) return 0;
  return backend().subscribe(consumer, *expression, 0, callback, user_data);
}

extern "C" guint event_consumer_subscribe_full(EventConsumer *consumer,
                                               SubscribeExpression *expression, guint flags,
                                               EventDeliveryFunc callback,
                                               gpointer user_data) noexcept {
  if (refused(__func__) || !consumer || !expression || !callback) return 0;
  return backend().subscribe(consumer, *expression, flags, callback, user_data);
}

extern "C" gboolean event_consumer_read_state(EventConsumer *consumer,
                                              const SubscribeExpression *filter, gint64 timeout_us,
                                              GPtrArray **events, GError **error) noexcept {
  if (refused(__func__) || !consumer || !events) {
    evs::set_error(error, EVENT_ERROR_FAILED, "The state cannot be read");
    return FALSE;
  }
  static const SubscribeExpression kAll;
  *events = g_ptr_array_new_with_free_func(
      [](gpointer e) { event_free(static_cast<ServiceEvent *>(e)); });
  return backend().read_state(consumer, filter ? *filter : kAll, std::max<gint64>(timeout_us, 0),
                              *events, error);
}

extern "C" gboolean event_consumer_unsubscribe_and_notify(EventConsumer *consumer,
                                                          guint subscription_id,
                                                          EventDoneFunc callback,
                                                          gpointer user_data,
                                                          gpointer reserved) noexcept {
  (void)reserved;
  if (refused(__func__) || !consumer) return FALSE;
  return backend().unsubscribe(consumer, subscription_id, callback, user_data);
}

// Controls.

extern "C" gboolean event_service_register_template(const gchar *name,
                                                    const EventDeclaration *declaration) noexcept {
  if (!name || !*name || !declaration) return FALSE;
  return backend().register_template(name, *declaration);
}

extern "C" void event_service_clear_templates(void) noexcept {
  backend().clear_templates();
}

extern "C" void event_service_pause(void) noexcept {
  evs::dispatcher().set_paused(true);
}

extern "C" void event_service_resume(void) noexcept {
  evs::dispatcher().set_paused(false);
}

extern "C" void event_service_get_counts(EventServiceCounts *counts) noexcept {
  if (counts) backend().counts(counts);
}

extern "C" gboolean event_service_wait_idle(gint64 timeout_us) noexcept {
  return backend().wait_idle(timeout_us);
}

extern "C" void event_service_set_queue_limit(guint callbacks, gint64 wait_us) noexcept {
  evs::dispatcher().set_limit(callbacks, wait_us);
}

extern "C" const gchar *event_service_backend_name(void) noexcept {
  return backend().name();
}

extern "C" const gchar *event_service_backend_address(void) noexcept {
  return backend().address();
}

extern "C" gboolean event_service_query_status(EventServiceStatus *status,
                                               GError **error) noexcept {
  EventServiceStatus ignored;
  return backend().query_status(status ? status : &ignored, error);
}

extern "C" EventWatch *event_service_watch_new(const SubscribeExpression *filter,
                                               EventWatchDeclaredFunc declared,
                                               EventWatchEndedFunc ended, EventWatchEventFunc event,
                                               gpointer user_data, GError **error) noexcept {
  return backend().watch_new(filter, declared, ended, event, user_data, error);
}

extern "C" void event_service_watch_free(EventWatch *watch) noexcept {
  if (watch) backend().watch_free(watch);
}
