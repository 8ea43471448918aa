/*
 * Wraps the parsed expression of the monitor syntax: parse builds it from words, and matches asks
 * it about one event.
 */
#include "filter.h"

#include "event_service_watch.h"
#include "wyevent_args.h"

namespace wymqtt {

bool Filter::parse(const std::vector<std::string> &words, Filter *filter, GError **error) {
  std::vector<const gchar *> args;
  for (const std::string &w : words) args.push_back(w.c_str());
  wy::ExpressionPtr expression(
      wyevent_args_parse_expression(args.data(), static_cast<gint>(args.size()), error));
  if (!expression) return false;
  // Replaced only after a successful parse, so an error leaves the old filter working.
  filter->expression_ = std::move(expression);
  return true;
}

bool Filter::matches(const ServiceEvent *event) const {
  return !expression_ || subscribe_expression_matches(expression_.get(), event);
}

}  // namespace wymqtt
