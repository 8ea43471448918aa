#include "filter.h"

#include "value_type.h"
#include "wy_event_key_value_set_private.h"
#include "wyevent_args.h"

namespace wymqtt {

ExpressionPtr filter_expression(const std::vector<std::string> &words, GError **error) {
  std::vector<const gchar *> args;
  for (const std::string &w : words) args.push_back(w.c_str());
  wy::SetPtr set(wyevent_args_parse_filter(args.data(), static_cast<gint>(args.size()), error));
  if (!set) return nullptr;
  // A key without a value asks for the key, one with a value for that value
  // in its text form, as the handler subscribes.
  ExpressionPtr expression(subscribe_expression_new());
  const bool ok = wy::key_value_set_all_entries(
      set.get(), [&](const NameSpaceKeyPair *pair, const ValueElement *element) {
        gboolean added;
        if (!element->defined) {
          added = subscribe_expression_add_key(expression.get(), pair->key);
        } else if (wy::value_type_number(element->value_type) == WY_VALUE_TYPE_ELEMENT) {
          added = FALSE;
        } else {
          wy::GCharPtr text(value_element_to_string(element));
          added = subscribe_expression_add_key_value(expression.get(), pair->key, text.get());
        }
        if (added)
          subscribe_expression_set_name_space(expression.get(), pair->key, pair->name_space);
        if (!added)
          g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                      "filter: the event service refused key %s", pair->key);
        return added != FALSE;
      });
  return ok ? std::move(expression) : nullptr;
}

}  // namespace wymqtt
