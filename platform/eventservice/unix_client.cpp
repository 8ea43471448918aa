// The daemon's client back-end.
#include "backend.h"

namespace evs {
namespace {

// Refuses every handle: the daemon client is not built yet.
class Refusing final : public Backend {
 public:
  explicit Refusing(const gchar *path = nullptr) : path_(path ? path : "") {}
  const gchar *name() const noexcept override { return "unix"; }
  const gchar *address() const noexcept override { return path_.c_str(); }
  EventProducer *open_producer(const gchar *) override { return nullptr; }
  void close(EventProducer *) override {}
  EventConsumer *open_consumer(const gchar *) override { return nullptr; }
  void close(EventConsumer *) override {}
  guint declare(EventProducer *, const EventDeclaration &, EventDeclarationCompleteFunc,
                gpointer) override {
    return 0;
  }
  guint register_from_template(EventProducer *, const gchar *, EventDeclarationCompleteFunc,
                               gpointer, GList *) override {
    return 0;
  }
  gboolean undeclare(EventProducer *, guint, EventDoneFunc, gpointer) override { return FALSE; }
  ServiceEvent *prepare(EventProducer *, guint) override { return nullptr; }
  gboolean send(EventProducer *, const ServiceEvent &, GError **error) override {
    g_set_error_literal(error, EVENT_ERROR, EVENT_ERROR_FAILED, "No event service daemon");
    return FALSE;
  }
  guint subscribe(EventConsumer *, const SubscribeExpression &, EventDeliveryFunc,
                  gpointer) override {
    return 0;
  }
  gboolean unsubscribe(EventConsumer *, guint, EventDoneFunc, gpointer) override { return FALSE; }
  gboolean register_template(const gchar *, const EventDeclaration &) override { return FALSE; }
  void clear_templates() override {}
  void counts(EventServiceCounts *c) override { *c = {}; }
  gboolean wait_idle(gint64) override { return TRUE; }
  gboolean query_status(EventServiceStatus *, GError **error) override {
    g_set_error_literal(error, EVENT_ERROR, EVENT_ERROR_FAILED, "No event service daemon");
    return FALSE;
  }
  EventWatch *watch_new(const SubscribeExpression *, EventWatchDeclaredFunc, EventWatchEndedFunc,
                        EventWatchEventFunc, gpointer, GError **error) override {
    g_set_error_literal(error, EVENT_ERROR, EVENT_ERROR_FAILED, "No event service daemon");
    return nullptr;
  }
  void watch_free(EventWatch *) override {}

 private:
  std::string path_;
};

}  // namespace

Backend &unix_backend(const gchar *path) {
  static NoDestructor<Refusing> r;
  (void)path;
  return r.value;
}

}  // namespace evs
