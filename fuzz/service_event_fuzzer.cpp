// Service events, as the event service delivers them, into WYEvents.
//
// The input describes a service event: a time stamp, then keys with any
// name (or none), namespace, type code (also outside 1 to 4), tags and value,
// names repeated at will. The event made of it must hold exactly the keys a
// reader expects, each read back through every getter, and the delivery
// path of a subscription must hand the same event to its callback.
//
// Input layout (every read past the end gives zeros):
//   8 bytes seconds, 8 bytes microseconds, then per key:
//   1 byte flags: bit 0 no namespace, bit 1 no name, bit 2 no value,
//     bit 3 tagged "onvif-element", bits 4-5 number of other tags,
//     bit 6 the previous key's namespace and name again;
//   1 byte type code: 0xf0 and above read 4 more bytes as the code, any other
//     byte b gives b % 6 (so 0 and 5 as well as 1 to 4);
//   namespace, name and each other tag: 1 byte length, the bytes;
//   value by type code: 4 bytes for 1 and 2, 8 bytes for 3, a 2-byte length
//     and the bytes for 4, 8 bytes for any other code.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "event_service_control.h"
#include "fuzz_support.h"

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace {

using namespace wyfuzz;

constexpr size_t kMaxKeys = 64;
constexpr char kElementTag[] = "onvif-element";

// What the WYEvent must hold for one key.
struct Expected {
  WYEventValueType type = WY_VALUE_TYPE_INT;
  bool defined = false;
  gint32 int_value = 0;  // also the boolean, kept as given
  gdouble double_value = 0;
  std::string text;  // the string, or the element's XML text
  ItemPtr tree;
};

using Identity = std::pair<std::string, std::string>;  // namespace, name

bool same_double(gdouble a, gdouble b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// The text form value_element_to_string gives for a value.
std::string text_form(const Expected &e) {
  if (!e.defined) return "(undefined)";
  switch (e.type) {
    case WY_VALUE_TYPE_INT: return std::to_string(e.int_value);
    case WY_VALUE_TYPE_BOOL: return e.int_value ? "1" : "0";
    case WY_VALUE_TYPE_DOUBLE: {
      CharPtr s(g_strdup_printf("%lf", e.double_value));
      return s.get();
    }
    case WY_VALUE_TYPE_STRING:
    case WY_VALUE_TYPE_ELEMENT: return e.text;
  }
  return {};
}

// Reads one key with every getter that applies and checks it against e.
void check_key(WYEventKeyValueSet *set, const Identity &id, const Expected &e) {
  const gchar *ns = id.first.c_str(), *key = id.second.c_str();

  WYEventValueType type = static_cast<WYEventValueType>(-1);
  FUZZ_CHECK(wy_event_key_value_set_get_value_type(set, key, ns, &type, nullptr));
  FUZZ_CHECK(type == e.type);

  NameSpaceKeyPair pair = {const_cast<gchar *>(ns), const_cast<gchar *>(key)};
  ValueElement *element = nullptr;
  FUZZ_CHECK(wy_event_key_value_set_lookup_value_element(set, &pair, &element, nullptr));
  FUZZ_CHECK(element && element->value_type == e.type && !!element->defined == e.defined);
  // Nothing of the service's tags and nice names crosses over, but the tag
  // every element value carries.
  const bool element_tag = e.type == WY_VALUE_TYPE_ELEMENT && e.defined;
  FUZZ_CHECK(g_list_length(element->tags) == (element_tag ? 1u : 0u));
  FUZZ_CHECK(!element_tag || value_element_has_tag(element, kElementTag));
  FUZZ_CHECK(!element->key_nice_name && !element->value_nice_name && !element->is_data);
  FUZZ_CHECK(!value_element_is_source(element) && !value_element_is_data(element));
  CharPtr text(value_element_to_string(element));
  FUZZ_CHECK(text_form(e) == text.get());
  FUZZ_CHECK(value_element_value_type_to_string(element) != nullptr);

  // The typed getter of the key's own type, and one of another type.
  union {
    gint32 i;
    gboolean b;
    gdouble d;
    gchar *s;
    WYEventElementItem *tree;
    uint64_t untouched;
  } out;
  constexpr uint64_t kUntouched = 0x5a5a5a5a5a5a5a5aULL;
  out.untouched = kUntouched;
  FUZZ_CHECK(wy_event_key_value_set_lookup_typed_value(set, key, ns, e.type, &out, nullptr));
  if (!e.defined) {
    FUZZ_CHECK(out.untouched == kUntouched);
  } else {
    switch (e.type) {
      case WY_VALUE_TYPE_INT: FUZZ_CHECK(out.i == e.int_value); break;
      case WY_VALUE_TYPE_BOOL: FUZZ_CHECK(out.b == e.int_value); break;
      case WY_VALUE_TYPE_DOUBLE: FUZZ_CHECK(same_double(out.d, e.double_value)); break;
      case WY_VALUE_TYPE_STRING:
        FUZZ_CHECK(e.text == out.s && out.s != element->string_value);
        g_free(out.s);
        break;
      case WY_VALUE_TYPE_ELEMENT:
        FUZZ_CHECK(same_tree(out.tree, e.tree.get()) && out.tree != element->element_value);
        wy_event_element_item_free(out.tree);
        break;
    }
  }
  const auto other = static_cast<WYEventValueType>((e.type + 1) % 5);
  GError *error = nullptr;
  out.untouched = kUntouched;
  FUZZ_CHECK(!wy_event_key_value_set_lookup_typed_value(set, key, ns, other, &out, &error));
  FUZZ_CHECK(g_error_matches(error, WY_EVENT_ERROR, WY_EVENT_ERROR_WRONG_TYPE));
  FUZZ_CHECK(out.untouched == kUntouched);
  g_clear_error(&error);

  // The untyped lookup lends strings and copies trees.
  out.untouched = kUntouched;
  type = static_cast<WYEventValueType>(-1);
  FUZZ_CHECK(wy_event_key_value_set_lookup_key(set, key, ns, &out, &type, nullptr));
  FUZZ_CHECK(type == e.type);
  if (!e.defined) {
    FUZZ_CHECK(out.untouched == kUntouched);
  } else if (e.type == WY_VALUE_TYPE_STRING) {
    FUZZ_CHECK(out.s == element->string_value);
  } else if (e.type == WY_VALUE_TYPE_ELEMENT) {
    FUZZ_CHECK(same_tree(out.tree, e.tree.get()));
    wy_event_element_item_free(out.tree);
  }
}

// Delivered events end up here, by way of the handler's delivery callback.
struct Delivery {
  WYEvent *event = nullptr;
  guint id = 0;
  static void deliver(guint id, WYEvent *event, gpointer self) {
    auto *d = static_cast<Delivery *>(self);
    d->id = id;
    d->event = event;
  }
};

bool same_keys(const WYEventKeyValueSet *a, const WYEventKeyValueSet *b) {
  return g_hash_table_size(a->table) == g_hash_table_size(b->table) &&
         wy_event_key_value_set_is_subset(a, b) && wy_event_key_value_set_is_subset(b, a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Bytes in(data, size);
  const auto seconds = in.raw<int64_t>();
  const auto microseconds = in.raw<int64_t>();
  ServiceEvent *service_event =
      event_service_event_new(static_cast<glong>(seconds), static_cast<glong>(microseconds));

  std::map<Identity, Expected> expected;
  std::string last_ns, last_key;
  bool last_ns_null = true, last_key_null = true;
  for (size_t n = 0; n < kMaxKeys && !in.empty(); n++) {
    const uint8_t flags = in.byte();
    const uint8_t code_byte = in.byte();
    const guint code = code_byte >= 0xf0 ? in.raw<uint32_t>() : code_byte % 6;

    bool ns_null = flags & 1, key_null = flags & 2;
    std::string ns, key;
    if (flags & 64) {
      ns = last_ns, key = last_key;
      ns_null = last_ns_null, key_null = last_key_null;
    } else {
      if (!ns_null) ns = in.text(in.byte());
      if (!key_null) key = in.text(in.byte());
    }
    // Strings end at their first NUL, as the service keeps them.
    ns = ns.c_str(), key = key.c_str();
    last_ns = ns, last_key = key, last_ns_null = ns_null, last_key_null = key_null;

    std::vector<std::string> tags;
    for (int t = 0; t < ((flags >> 4) & 3); t++) tags.push_back(in.text(in.byte()).c_str());
    if (flags & 8) tags.emplace_back(kElementTag);
    std::vector<const gchar *> tag_list;
    for (const auto &t : tags) tag_list.push_back(t.c_str());
    tag_list.push_back(nullptr);

    const bool value_null = flags & 4;
    gint32 number = 0;
    gdouble real = 0;
    uint64_t raw = 0;
    std::string text;
    gconstpointer value = nullptr;
    if (!value_null) {
      switch (code) {
        case 1:
        case 2:
          number = in.raw<gint32>();
          value = &number;
          break;
        case 3:
          real = in.raw<gdouble>();
          value = &real;
          break;
        case 4:
          text = in.text(in.raw<uint16_t>()).c_str();
          value = text.c_str();
          break;
        default:
          raw = in.raw<uint64_t>();
          value = &raw;
          break;
      }
    }
    event_service_event_append(service_event, ns_null ? nullptr : ns.c_str(),
                               key_null ? nullptr : key.c_str(), code, value, tag_list.data());

    // A key without a name is refused by the set, one of an unknown type
    // code is left out; either way an earlier key of that identity stays.
    if (key_null || code < 1 || code > 4) continue;
    Expected e;
    // The service reads an unset number as zero, an unset string as none.
    e.defined = code != 4 || !value_null;
    switch (code) {
      case 1:
      case 2:
        e.type = code == 1 ? WY_VALUE_TYPE_INT : WY_VALUE_TYPE_BOOL;
        e.int_value = number;
        break;
      case 3:
        e.type = WY_VALUE_TYPE_DOUBLE;
        e.double_value = real;
        break;
      default: {
        const bool tagged =
            std::find(tags.begin(), tags.end(), std::string(kElementTag)) != tags.end();
        if (!tagged) {
          e.type = WY_VALUE_TYPE_STRING;
          e.text = text;
          break;
        }
        // Text that does not parse leaves the key without a value.
        e.type = WY_VALUE_TYPE_ELEMENT;
        if (e.defined) e.tree.reset(wy_event_element_item_parse_xml(text.c_str()));
        e.defined = e.tree != nullptr;
        if (e.tree) e.text = CharPtr(wy_event_element_item_to_string(e.tree.get())).get();
        break;
      }
    }
    expected[Identity(ns, key)] = std::move(e);
  }

  WYEvent *event = event_object_from_event(service_event);
  FUZZ_CHECK(event);
  const GTimeVal *stamp = wy_event_get_time_stamp(event);
  FUZZ_CHECK(stamp && stamp->tv_sec == static_cast<glong>(seconds) &&
             stamp->tv_usec == static_cast<glong>(microseconds));
  WYEventKeyValueSet *set = wy_event_get_key_value_set(event);
  FUZZ_CHECK(set && set == wy_event_get_key_value_set(event));
  FUZZ_CHECK(g_hash_table_size(set->table) == expected.size());
  for (const auto &[id, e] : expected) check_key(set, id, e);

  // A copy, and an event made from it, hold the same keys.
  SetPtr copy(wy_event_key_value_set_copy(set));
  FUZZ_CHECK(same_keys(set, copy.get()));
  WYEvent *remade = wy_event_new(copy.get(), stamp);
  FUZZ_CHECK(remade && same_keys(set, wy_event_get_key_value_set(remade)));
  wy_event_free(remade);

  // The delivery path takes the service event over and hands its callback
  // a WYEvent of its own.
  WYEventHandler *handler = wy_event_handler_new();
  Delivery delivery;
  SubscriptionDetails *details = subscription_details_new(7, Delivery::deliver, &delivery);
  details->handler = handler;
  wy_event_handler_subscription_callback(service_event, details);
  FUZZ_CHECK(delivery.id == 7 && delivery.event && delivery.event != event);
  FUZZ_CHECK(same_keys(set, wy_event_get_key_value_set(delivery.event)));
  wy_event_free(delivery.event);
  subscription_details_free(details);
  wy_event_handler_free(handler);

  wy_event_free(event);
  return 0;
}

G_GNUC_END_IGNORE_DEPRECATIONS
