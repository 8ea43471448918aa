// The bridge's filter, in the `wyevent monitor` syntax. The bridge watches
// every event and applies the filter itself, so that a state that leaves the
// filter is seen and its topic cleared.
#pragma once

#include <glib.h>

#include <string>
#include <vector>

#include "event_service.h"
#include "wyevent_guards.h"

namespace wymqtt {

class Filter {
 public:
  // Every event passes an empty filter.
  Filter() = default;
  // FALSE with an error naming the offending word.
  static bool parse(const std::vector<std::string> &words, Filter *filter, GError **error);

  // The service's rule (subscribe_expression_matches): every entry finds a
  // key of its name (in its namespace when it has one) whose value, when the
  // entry has a text, has that text.
  bool matches(const ServiceEvent *event) const;

 private:
  wy::ExpressionPtr expression_;  // none: every event
};

}  // namespace wymqtt
