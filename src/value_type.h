// Everything the library knows of each value type, in one table: its name,
// the event service's code for it, and how a value element stores, copies,
// compares and prints a value of it. Internal to the library.
#pragma once

#include <glib.h>

#include <array>
#include <cstring>

#include "event_service.h"
#include "value_element_private.h"
#include "wy_event_element_item_private.h"
#include "wyevent.h"

namespace wy {

// The number in a value type field or argument. Applications may hand in any
// int; reading it as a plain int keeps a number outside the five from being a
// load of an out-of-range enum.
inline int value_type_number(const WYEventValueType &type) noexcept {
  static_assert(sizeof(int) == sizeof(WYEventValueType));
  int n;
  std::memcpy(&n, &type, sizeof n);
  return n;
}
inline void value_type_set_number(WYEventValueType &type, int n) noexcept {
  std::memcpy(&type, &n, sizeof n);
}

struct ValueTypeInfo {
  WYEventValueType type;
  const gchar *name;
  guint service_code;
  // Sets element's slot from what value_element_new is given (never NULL).
  // known_xml may be the XML text of a tree.
  void (*store)(ValueElement *element, gconstpointer value, const gchar *known_xml) noexcept;
  // What value_element_new takes to make the same value again.
  gconstpointer (*source)(const ValueElement *element) noexcept;
  // The value as the event service takes it.
  gconstpointer (*service_value)(const ValueElement *element) noexcept;
  // What value_element_new takes, from the slot the event service writes a
  // received value of this type's code to.
  gconstpointer (*from_service)(gconstpointer slot) noexcept;
  // Writes the value to a caller's location of its type. Strings are lent or
  // copied as asked; trees are always copied.
  void (*write)(const ValueElement *element, gpointer out, bool copy_string) noexcept;
  // Whether two defined values of this type are the same.
  bool (*same_value)(const ValueElement *a, const ValueElement *b) noexcept;
  // Gives to the value of from, in place; NULL for the types whose value
  // owns memory, where the whole element is replaced instead.
  void (*assign)(ValueElement *to, const ValueElement *from) noexcept;
  // The value's text form, newly allocated.
  gchar *(*to_string)(const ValueElement *element) noexcept;
};

namespace value_types {

template <class T>
const T &as(gconstpointer p) noexcept {
  return *static_cast<const T *>(p);
}
inline gconstpointer slot_itself(gconstpointer slot) noexcept {
  return slot;
}
inline gconstpointer string_in_slot(gconstpointer slot) noexcept {
  return as<const gchar *>(slot);
}

// The scalar types: the slot is the value, and its address what goes in and out.
template <auto Slot, class T>
struct Scalar {
  static void store(ValueElement *e, gconstpointer value, const gchar *) noexcept {
    e->*Slot = as<T>(value);
  }
  static gconstpointer address(const ValueElement *e) noexcept { return &(e->*Slot); }
  static void write(const ValueElement *e, gpointer out, bool) noexcept {
    *static_cast<T *>(out) = e->*Slot;
  }
  // Bit for bit, so that a double's sign of zero counts.
  static bool same(const ValueElement *a, const ValueElement *b) noexcept {
    return std::memcmp(&(a->*Slot), &(b->*Slot), sizeof(T)) == 0;
  }
  static void assign(ValueElement *to, const ValueElement *from) noexcept {
    to->*Slot = from->*Slot;
  }
};
using Int = Scalar<&ValueElement::int_value, gint32>;
using Bool = Scalar<&ValueElement::bool_value, gboolean>;
using Double = Scalar<&ValueElement::double_value, gdouble>;

inline gchar *int_text(const ValueElement *e) noexcept {
  return g_strdup_printf("%d", e->int_value);
}
inline gchar *bool_text(const ValueElement *e) noexcept {
  return g_strdup(e->bool_value ? "1" : "0");
}
inline gchar *double_text(const ValueElement *e) noexcept {
  return g_strdup_printf("%lf", e->double_value);
}

inline void store_string(ValueElement *e, gconstpointer value, const gchar *) noexcept {
  e->string_value = g_strdup(static_cast<const gchar *>(value));
}
inline gconstpointer string_value(const ValueElement *e) noexcept {
  return e->string_value;
}
inline void write_string(const ValueElement *e, gpointer out, bool copy_string) noexcept {
  *static_cast<gchar **>(out) = copy_string ? g_strdup(e->string_value) : e->string_value;
}
inline bool same_string(const ValueElement *a, const ValueElement *b) noexcept {
  return g_strcmp0(a->string_value, b->string_value) == 0;
}
inline gchar *string_text(const ValueElement *e) noexcept {
  return g_strdup(e->string_value);
}

inline void store_tree(ValueElement *e, gconstpointer value, const gchar *known_xml) noexcept {
  value_element_hold_tree(
      e, wy_event_element_item_copy(static_cast<const WYEventElementItem *>(value)), known_xml);
}
inline gconstpointer tree(const ValueElement *e) noexcept {
  return e->element_value;
}
// Receivers take an element value as its XML text.
inline gconstpointer tree_text(const ValueElement *e) noexcept {
  return e->element_xml;
}
inline void write_tree(const ValueElement *e, gpointer out, bool) noexcept {
  *static_cast<WYEventElementItem **>(out) = wy_event_element_item_copy(e->element_value);
}
inline bool same_tree_value(const ValueElement *a, const ValueElement *b) noexcept {
  return g_strcmp0(a->element_xml, b->element_xml) == 0 &&
         element_item_equal(a->element_value, b->element_value);
}
inline gchar *xml_text(const ValueElement *e) noexcept {
  return g_strdup(e->element_xml);
}

// A scalar type's row: its slot's address is what goes in and out.
template <class S>
constexpr ValueTypeInfo scalar(WYEventValueType type, const gchar *name, guint service_code,
                               gchar *(*to_string)(const ValueElement *) noexcept) noexcept {
  return {.type = type,
          .name = name,
          .service_code = service_code,
          .store = S::store,
          .source = S::address,
          .service_value = S::address,
          .from_service = slot_itself,
          .write = S::write,
          .same_value = S::same,
          .assign = S::assign,
          .to_string = to_string};
}

}  // namespace value_types

// Indexed by the type's number. Strings and element values share the service
// code: receivers tell an element value by its tag.
inline constexpr std::array<ValueTypeInfo, 5> kValueTypes = {{
    value_types::scalar<value_types::Int>(WY_VALUE_TYPE_INT, "WY_VALUE_TYPE_INT", EVENT_TYPE_INT,
                                          value_types::int_text),
    value_types::scalar<value_types::Bool>(WY_VALUE_TYPE_BOOL, "WY_VALUE_TYPE_BOOL",
                                           EVENT_TYPE_BOOL, value_types::bool_text),
    value_types::scalar<value_types::Double>(WY_VALUE_TYPE_DOUBLE, "WY_VALUE_TYPE_DOUBLE",
                                             EVENT_TYPE_DOUBLE, value_types::double_text),
    {.type = WY_VALUE_TYPE_STRING,
     .name = "WY_VALUE_TYPE_STRING",
     .service_code = EVENT_TYPE_STRING,
     .store = value_types::store_string,
     .source = value_types::string_value,
     .service_value = value_types::string_value,
     .from_service = value_types::string_in_slot,
     .write = value_types::write_string,
     .same_value = value_types::same_string,
     .assign = nullptr,
     .to_string = value_types::string_text},
    {.type = WY_VALUE_TYPE_ELEMENT,
     .name = "WY_VALUE_TYPE_ELEMENT",
     .service_code = EVENT_TYPE_STRING,
     .store = value_types::store_tree,
     .source = value_types::tree,
     .service_value = value_types::tree_text,
     .from_service = value_types::string_in_slot,
     .write = value_types::write_tree,
     .same_value = value_types::same_tree_value,
     .assign = nullptr,
     .to_string = value_types::xml_text},
}};

// The event service is handed values by the library's own type numbers.
static_assert(WY_VALUE_TYPE_INT == static_cast<int>(EVENT_VALUE_INT) &&
              WY_VALUE_TYPE_BOOL == static_cast<int>(EVENT_VALUE_BOOL) &&
              WY_VALUE_TYPE_DOUBLE == static_cast<int>(EVENT_VALUE_DOUBLE) &&
              WY_VALUE_TYPE_STRING == static_cast<int>(EVENT_VALUE_STRING) &&
              WY_VALUE_TYPE_ELEMENT == static_cast<int>(EVENT_VALUE_ELEMENT_TEXT));

constexpr bool rows_in_type_order() noexcept {
  for (std::size_t i = 0; i < kValueTypes.size(); ++i)
    if (static_cast<std::size_t>(kValueTypes[i].type) != i) return false;
  return true;
}
static_assert(rows_in_type_order());

// NULL for a number outside the five types.
constexpr const ValueTypeInfo *value_type_info(int type) noexcept {
  return type >= 0 && type < static_cast<int>(kValueTypes.size()) ? &kValueTypes[type] : nullptr;
}

// The first type the event service's code stands for (a string for the code
// strings and element values share); NULL for a code of no type.
constexpr const ValueTypeInfo *value_type_of_service_code(guint code) noexcept {
  for (const ValueTypeInfo &info : kValueTypes)
    if (info.service_code == code) return &info;
  return nullptr;
}

// The value as the event service takes it: the address of the slot for the
// scalar types, the string, or the XML text of an element value.
inline gconstpointer value_element_service_value(const ValueElement *e) noexcept {
  const ValueTypeInfo *info = value_type_info(value_type_number(e->value_type));
  return info ? info->service_value(e) : nullptr;
}

}  // namespace wy
