// The service's declaration watch, feeding the bridge. Its callbacks run on
// the service's callback thread and only hand over to the bridge.
#include "watch.h"

#include "event_service_watch.h"
#include "filter.h"

namespace wymqtt {

struct Watch::Impl {
  Bridge *bridge;
  EventWatch *watch = nullptr;

  static void declared(const EventWatchDeclaration *d, gpointer self) {
    static_cast<Impl *>(self)->bridge->declared(declaration_from_keys(
        d->declaration_id, wy::view(d->producer_name), d->producer_pid, d->stateful, d->keys));
  }
  static void ended(guint id, EventWatchEndReason, gpointer self) {
    static_cast<Impl *>(self)->bridge->ended(id);
  }
  static void event(guint id, ServiceEvent *event, gpointer self) {
    static_cast<Impl *>(self)->bridge->event(id, event);
  }
};

Watch::Watch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Watch::~Watch() {
  if (impl_->watch) event_service_watch_free(impl_->watch);
}

std::unique_ptr<Watch> Watch::start(Bridge &bridge, const Config &config, GError **error) {
  ExpressionPtr filter = filter_expression(config.filter_words, error);
  if (!filter) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->bridge = &bridge;
  impl->watch = event_service_watch_new(filter.get(), Impl::declared, Impl::ended, Impl::event,
                                        impl.get(), error);
  if (!impl->watch) {
    g_prefix_error(error, "cannot watch the event service: ");
    return nullptr;
  }
  return std::make_unique<Watch>(std::move(impl));
}

}  // namespace wymqtt
