// Stands in for the declaration watch until the event service offers one.
#include "watch.h"

namespace wymqtt {

struct Watch::Impl {};

Watch::Watch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Watch::~Watch() = default;

std::unique_ptr<Watch> Watch::start(Bridge &, const Config &, GError **error) {
  g_set_error_literal(error, WYMQTT_ERROR, 0, "this event service offers no declaration watch");
  return nullptr;
}

}  // namespace wymqtt
