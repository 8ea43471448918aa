// The bridge's filter, in the `wyevent monitor` syntax, as the service's
// subscribe expression.
#pragma once

#include <glib.h>

#include <memory>
#include <string>
#include <vector>

#include "event_service.h"
#include "private.h"

namespace wymqtt {

using ExpressionPtr = std::unique_ptr<SubscribeExpression, wy::Deleter<subscribe_expression_free>>;

// NULL with an error naming the offending word; no words: every event.
ExpressionPtr filter_expression(const std::vector<std::string> &words, GError **error);

}  // namespace wymqtt
