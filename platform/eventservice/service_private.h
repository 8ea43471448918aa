// Types shared by the event service's own sources; never installed.
#pragma once

#include <glib.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "event_service_testing.h"
#include "event_service_watch.h"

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

// The service type code that a value type number (an EventValueType)
// travels under; 0 for any other number.
constexpr guint service_code_of_value_type(gint value_type) noexcept {
  constexpr std::array<guint, 5> kCodes = {EVENT_TYPE_INT, EVENT_TYPE_BOOL, EVENT_TYPE_DOUBLE,
                                           EVENT_TYPE_STRING, EVENT_TYPE_STRING};
  static_assert(EVENT_VALUE_ELEMENT_TEXT + 1 == kCodes.size());
  return value_type >= 0 && value_type < static_cast<gint>(kCodes.size()) ? kCodes[value_type] : 0;
}

constexpr bool known_type_code(guint type_code) noexcept {
  return type_code >= EVENT_TYPE_INT && type_code <= EVENT_TYPE_STRING;
}

inline std::size_t hash_of(std::string_view s) noexcept {
  return std::hash<std::string_view>{}(s);
}

// A string and its hash, for looking up without hashing again.
struct Hashed {
  std::string_view text;
  std::size_t hash;
};

// Hash and equality for string-keyed maps that look up by view, or by a view
// with its hash already made.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return hash_of(s); }
  std::size_t operator()(const Hashed &h) const noexcept { return h.hash; }
};
struct StringEqual {
  using is_transparent = void;
  static std::string_view text(std::string_view s) noexcept { return s; }
  static std::string_view text(const Hashed &h) noexcept { return h.text; }
  template <class A, class B>
  bool operator()(const A &a, const B &b) const noexcept {
    return text(a) == text(b);
  }
};
template <class V>
using StringMap = std::unordered_map<std::string, V, StringHash, StringEqual>;

struct KeySpec {
  // Written through set_name and set_name_space, which keep the hashes: a key
  // is looked up in the subscription index by them on every send.
  std::optional<std::string> name;
  std::optional<std::string> name_space;  // none for NULL and ""
  std::size_t name_hash = 0;
  std::size_t name_space_hash = hash_of({});
  guint type = 0;
  std::vector<std::string> tags;
  std::optional<std::string> key_nice_name;
  std::optional<std::string> value_nice_name;

  void set_name(const gchar *s) {
    name = s ? std::optional<std::string>(s) : std::nullopt;
    name_hash = hash_of(s ? s : "");
  }
  // NULL and "" both mean no namespace.
  void set_name_space(const gchar *s) {
    name_space = s && *s ? std::optional<std::string>(s) : std::nullopt;
    name_space_hash = hash_of(s ? s : "");
  }
  Hashed hashed_name() const { return {name ? std::string_view(*name) : "", name_hash}; }
  Hashed hashed_name_space() const {
    return {name_space ? std::string_view(*name_space) : "", name_space_hash};
  }
};

// The key's namespace, empty for none.
inline std::string_view name_space_view(const KeySpec &key) noexcept {
  return key.name_space ? std::string_view(*key.name_space) : std::string_view();
}

// Who produced the events of a schema, as the service knows it.
struct Origin {
  std::string name;
  guint pid = 0;
  guint declaration = 0;                   // the producer's own id of it, through the daemon
  std::vector<std::size_t> instance_keys;  // through the daemon: what tells instances apart
};

// The keys of an event, shared by a declaration and every event made from it.
// Never changed once shared.
struct Schema {
  std::vector<KeySpec> keys;
  std::shared_ptr<const Origin> origin;  // none for events built otherwise
  // Each key name's position, for declarations too long to search from the
  // front on every value set; empty for the others.
  StringMap<std::size_t> positions;

  // Called once the keys are complete. Only a schema whose names are all
  // distinct (a declaration's) is indexed: then a name finds its one key.
  void index_names() {
    if (keys.size() <= kSearchedKeys) return;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (!keys[i].name || !positions.emplace(*keys[i].name, i).second) {
        positions.clear();
        return;
      }
    }
  }

  // The position of the first key named name, or keys.size() when none is.
  std::size_t position(std::string_view name) const {
    if (positions.empty()) {
      for (std::size_t i = 0; i < keys.size(); ++i)
        if (keys[i].name && *keys[i].name == name) return i;
      return keys.size();
    }
    auto it = positions.find(name);
    return it == positions.end() ? keys.size() : it->second;
  }

  static constexpr std::size_t kSearchedKeys = 8;
};

struct Property {
  EventPropertyFunc callback;
  gpointer user_data;
  bool operator==(const Property &) const = default;
};

struct StateCallback {
  EventStateFunc callback = nullptr;
  gpointer user_data = nullptr;
};

// Holds a T that is never destroyed: the service's state outlives every
// static destructor of the process, since another library's may still call in.
template <class T>
union NoDestructor {
  template <class... A>
  explicit NoDestructor(A &&...a) : value(std::forward<A>(a)...) {}
  ~NoDestructor() {}
  T value;
};

// True when the next call of the named operation is to be refused.
bool refused(std::string_view operation) noexcept;

// Current wall-clock time as seconds and microseconds.
void now(glong *seconds, glong *microseconds) noexcept;

}  // namespace evs

// The handles and objects that the C interface names.

struct EventDeclaration {
  struct Key {
    evs::KeySpec shape;
    evs::Value value;
    std::optional<evs::Property> property;
    bool instance = false;
  };
  std::vector<Key> keys;
  evs::StateCallback state;
  evs::StringMap<std::size_t> positions;  // of each key name

  Key *find(std::string_view name) noexcept;
  void add(Key key);
};

struct ServiceEvent {
  std::shared_ptr<evs::Schema> schema;
  std::vector<evs::Value> values;  // one per key of the schema
  glong seconds = 0;
  glong microseconds = 0;
  guint producer = 0;  // serial of the producer that prepared it; 0 for any other event
  guint declaration = 0;
  guint operation = EVENT_OPERATION_NONE;

  // A copy for a consumer: the same keys and values, no producer.
  std::unique_ptr<ServiceEvent> delivered_copy(guint op = EVENT_OPERATION_NONE) const;
};

struct EventStateAnswer {
  std::function<std::unique_ptr<ServiceEvent>()> prepare;
  guint64 taken = 0;
  std::vector<std::unique_ptr<ServiceEvent>> events;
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
  explicit EventTexts(const ServiceEvent &event) : event_(event) {}
  std::optional<std::string_view> at(std::size_t index);

 private:
  std::optional<std::string> &slot(std::size_t index) {
    if (index < first_.size()) return first_[index];
    if (more_.size() <= index - first_.size()) more_.resize(index - first_.size() + 1);
    return more_[index - first_.size()];
  }

  const ServiceEvent &event_;
  std::array<std::optional<std::string>, 8> first_;  // most events have few keys
  std::vector<std::optional<std::string>> more_;
};

// True when every entry finds its key, namespace and text in the event.
bool matches(const std::vector<SubscribeExpression::Entry> &entries, const ServiceEvent &event,
             EventTexts &texts);

}  // namespace evs
