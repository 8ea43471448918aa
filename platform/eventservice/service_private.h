// Types shared by the event service's own sources; never installed.
#pragma once

#include <glib.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "event_service_control.h"

namespace evs {

// One key's value: unset, a 32-bit integer (codes 1 and 2), a double (3), a
// string (4), or 8 raw bytes (any other code, only in events built through the
// control header).
using Value = std::variant<std::monostate, gint32, gdouble, std::string, std::uint64_t>;

// Reads a value handed in by address (codes 1 to 3, others: 8 bytes) or as the
// string itself (code 4). p must not be NULL.
Value read_value(guint type_code, gconstpointer p);

// Writes a value to an 8-byte location, zero-filled first; strings are lent.
void write_value(const Value &value, gpointer out) noexcept;

// The service type code that a value type number (0 int, 1 bool, 2 double,
// 3 string, 4 element text) travels under; 0 for any other number.
constexpr guint service_code_of_value_type(gint value_type) noexcept {
  constexpr std::array<guint, 5> kCodes = {1, 2, 3, 4, 4};
  return value_type >= 0 && value_type < static_cast<gint>(kCodes.size()) ? kCodes[value_type] : 0;
}

constexpr bool known_type_code(guint type_code) noexcept {
  return type_code >= 1 && type_code <= 4;
}

struct KeySpec {
  std::optional<std::string> name;
  std::optional<std::string> name_space;  // none for NULL and ""
  guint type = 0;
  std::vector<std::string> tags;
  std::optional<std::string> key_nice_name;
  std::optional<std::string> value_nice_name;
};

// The keys of an event, shared by a declaration and every event made from it.
// Never changed once shared.
struct Schema {
  std::vector<KeySpec> keys;
};

struct Property {
  EventPropertyFunc callback;
  gpointer user_data;
  bool operator==(const Property &) const = default;
};

// True when the next call of the named operation is to be refused.
bool refused(std::string_view operation) noexcept;

// Current wall-clock time as seconds and microseconds.
void now(glong *seconds, glong *microseconds) noexcept;

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};
template <class V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

}  // namespace evs

// The handles and objects that the C interface names.

struct EventDeclaration {
  struct Key {
    evs::KeySpec spec;
    evs::Value value;
    std::optional<evs::Property> property;
  };
  std::vector<Key> keys;

  Key *find(std::string_view name) noexcept;
};

struct ServiceEvent {
  std::shared_ptr<evs::Schema> schema;
  std::vector<evs::Value> values;  // one per key of the schema
  glong seconds = 0;
  glong microseconds = 0;
  guint producer = 0;  // serial of the producer that prepared it; 0 for any other event
  guint declaration = 0;

  // A copy for a consumer: the same keys and values, no producer.
  std::unique_ptr<ServiceEvent> delivered_copy() const;
};

struct SubscribeExpression {
  struct Entry {
    std::string key;
    std::optional<std::string> name_space;  // unset: any; "": none
    std::optional<std::string> text;
  };
  std::vector<Entry> entries;
};

namespace evs {

// The text forms of one event's values as subscriptions compare them, each
// made at most once: integers in decimal, booleans "1" or "0", doubles as
// "%lf", strings as they are. Unset values have none.
class EventTexts {
 public:
  explicit EventTexts(const ServiceEvent &event) : event_(event), texts_(event.values.size()) {}
  std::optional<std::string_view> at(std::size_t index);

 private:
  const ServiceEvent &event_;
  std::vector<std::optional<std::string>> texts_;
};

// True when every entry finds its key, namespace and text in the event.
bool matches(const std::vector<SubscribeExpression::Entry> &entries, const ServiceEvent &event,
             EventTexts &texts);

}  // namespace evs
