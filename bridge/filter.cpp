#include "filter.h"

#include <charconv>

#include "private.h"
#include "value_type.h"
#include "wy_event_key_value_set_private.h"
#include "wyevent_args.h"

namespace wymqtt {
namespace {

// The text the service compares an entry's text with; none for an unset value.
std::optional<std::string> value_text(const ServiceEvent *event, guint index) {
  union {
    gint32 int_value;
    gdouble double_value;
    const gchar *string_value;
    guint8 bytes[8];
  } value = {};
  if (!event_get_typed_value_at(event, index, &value)) return std::nullopt;
  switch (event_get_type_at(event, index)) {
    case EVENT_TYPE_INT: return std::to_string(value.int_value);
    case EVENT_TYPE_BOOL: return std::string(value.int_value ? "1" : "0");
    case EVENT_TYPE_DOUBLE: {
      char buffer[400];
      const auto r = std::to_chars(buffer, buffer + sizeof buffer, value.double_value,
                                   std::chars_format::fixed, 6);
      return std::string(buffer, r.ptr);
    }
    case EVENT_TYPE_STRING:
      if (value.string_value) return std::string(value.string_value);
      return std::nullopt;
    default: return std::nullopt;
  }
}

}  // namespace

bool Filter::parse(const std::vector<std::string> &words, Filter *filter, GError **error) {
  std::vector<const gchar *> args;
  for (const std::string &w : words) args.push_back(w.c_str());
  wy::SetPtr set(wyevent_args_parse_filter(args.data(), static_cast<gint>(args.size()), error));
  if (!set) return false;
  std::vector<Entry> entries;
  const bool ok = wy::key_value_set_all_entries(
      set.get(), [&](const NameSpaceKeyPair *pair, const ValueElement *element) {
        Entry entry{pair->key, std::nullopt, std::nullopt};
        if (pair->name_space) entry.name_space = pair->name_space;
        if (element->defined) {
          if (wy::value_type_number(element->value_type) == WY_VALUE_TYPE_ELEMENT) {
            g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                        "filter: an element value cannot be compared (key %s)", pair->key);
            return false;
          }
          wy::GCharPtr text(value_element_to_string(element));
          entry.text = text.get();
        }
        entries.push_back(std::move(entry));
        return true;
      });
  if (!ok) return false;
  filter->entries_ = std::move(entries);
  return true;
}

bool Filter::matches(const ServiceEvent *event) const {
  const guint count = event_get_key_count(event);
  for (const Entry &e : entries_) {
    bool found = false;
    for (guint i = 0; i < count && !found; i++) {
      if (wy::view(event_get_key_at(event, i)) != e.key) continue;
      if (e.name_space && wy::view(event_get_name_space_at(event, i)) != *e.name_space) continue;
      found = !e.text || value_text(event, i) == e.text;
    }
    if (!found) return false;
  }
  return true;
}

}  // namespace wymqtt
