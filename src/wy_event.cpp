#include <cstring>
#include <string_view>

#include "event_service.h"
#include "private.h"
#include "value_element_private.h"
#include "value_type.h"
#include "wy_event_element_item_private.h"
#include "wy_event_key_value_set_private.h"

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace {

// An event as the library keeps it: the public record first, so that a
// WYEvent * is one of these, then what a received event says of its sender.
struct EventRecord {
  WYEvent event;
  WYEventPropertyOperation operation;
  GPid producer_pid;
  gchar *producer_name;  // NULL, or right after the record, in its block
};

EventRecord *record_of(WYEvent *event) {
  return reinterpret_cast<EventRecord *>(event);
}

const EventRecord *record_of(const WYEvent *event) {
  return reinterpret_cast<const EventRecord *>(event);
}

}  // namespace

extern "C" WYEvent *event_object_new_internal(void) noexcept {
  auto *record = g_slice_new0(EventRecord);
  return &record->event;
}

extern "C" WYEvent *wy_event_new(const WYEventKeyValueSet *key_value_set,
                                 const GTimeVal *time_stamp) noexcept {
  if (!key_value_set) return nullptr;
  GTimeVal now;
  if (!time_stamp) {
    g_get_current_time(&now);
    time_stamp = &now;
  }
  WYEvent *event = event_object_new_internal();
  // The event's own set is only ever lent: its entries and trees are packed.
  event->key_value_set = wy::key_value_set_copy_packed(key_value_set);
  event->time_stamp = *time_stamp;
  return event;
}

extern "C" void wy_event_free(WYEvent *event) noexcept {
  if (!event) return;
  wy_event_key_value_set_free(event->key_value_set);
  const gchar *name = record_of(event)->producer_name;
  g_slice_free1(sizeof(EventRecord) + (name ? std::strlen(name) + 1 : 0), record_of(event));
}

extern "C" WYEventKeyValueSet *wy_event_get_key_value_set(const WYEvent *event) noexcept {
  return event ? event->key_value_set : nullptr;
}

extern "C" GTimeVal *wy_event_get_time_stamp(const WYEvent *event) noexcept {
  return event ? const_cast<GTimeVal *>(&event->time_stamp) : nullptr;
}

extern "C" gint64 wy_event_get_time_us(const WYEvent *event) noexcept {
  if (!event) return 0;
  return static_cast<gint64>(event->time_stamp.tv_sec) * G_USEC_PER_SEC + event->time_stamp.tv_usec;
}

extern "C" WYEventPropertyOperation wy_event_get_property_operation(const WYEvent *event) noexcept {
  return event ? record_of(event)->operation : WY_EVENT_PROPERTY_NONE;
}

extern "C" const gchar *wy_event_get_producer_name(const WYEvent *event) noexcept {
  return event ? record_of(event)->producer_name : nullptr;
}

extern "C" GPid wy_event_get_producer_pid(const WYEvent *event) noexcept {
  return event ? record_of(event)->producer_pid : 0;
}

namespace {

// The handler opens its producer as "NAME Producer"; the application's name
// is what comes before.
std::string_view application_name(const gchar *producer) {
  constexpr std::string_view kSuffix = " Producer";
  std::string_view name(producer);
  if (name.size() > kSuffix.size() && name.ends_with(kSuffix)) name.remove_suffix(kSuffix.size());
  return name;
}

// A record with room for the producer's name after it, in one block.
EventRecord *record_named(const gchar *producer) {
  if (!producer) return record_of(event_object_new_internal());
  const std::string_view name = application_name(producer);
  auto *record = static_cast<EventRecord *>(g_slice_alloc0(sizeof(EventRecord) + name.size() + 1));
  auto *text = reinterpret_cast<gchar *>(record + 1);
  name.copy(text, name.size());
  text[name.size()] = '\0';
  record->producer_name = text;
  return record;
}

WYEventPropertyOperation operation_of(guint operation) {
  switch (operation) {
    case EVENT_OPERATION_INITIALIZED: return WY_EVENT_PROPERTY_INITIALIZED;
    case EVENT_OPERATION_CHANGED: return WY_EVENT_PROPERTY_CHANGED;
    case EVENT_OPERATION_DELETED: return WY_EVENT_PROPERTY_DELETED;
    default: return WY_EVENT_PROPERTY_NONE;
  }
}

// Adds key number i of a received event to set. Keys of a type code the
// library does not know are left out; so is a key the set refuses.
void add_received_key(WYEventKeyValueSet *set, const ServiceEvent *event, guint i) {
  const gchar *name_space = event_get_name_space_at(event, i);
  const gchar *key = event_get_key_at(event, i);
  const guint code = event_get_type_at(event, i);

  // Room for any value the service writes: a 32-bit number, a double or a
  // string's address.
  union {
    gint32 int_value;
    gboolean bool_value;
    gdouble double_value;
    const gchar *string_value;
    guint8 bytes[8];
  } value = {};
  const gboolean has_value = event_get_typed_value_at(event, i, &value);

  const wy::ValueTypeInfo *type = wy::value_type_of_service_code(code);
  // As wy_event_key_value_set_add_key_value, a NULL key is refused.
  if (!type || !key) return;
  gconstpointer given = has_value ? type->from_service(&value) : nullptr;
  // The value goes into the set's packed entry from here, borrowed.
  ValueElement from = {};
  from.value_type = type->type;
  if (type->type == WY_VALUE_TYPE_STRING && event_has_tag_at(event, i, wy::kTagElement)) {
    // Text that does not parse leaves the key without a value. The set keeps
    // the parsed tree itself, and the received text when that is what the
    // tree writes.
    const auto *text = static_cast<const gchar *>(given);
    WYEventElementItem *tree = text ? wy::element_item_parse_packed(text) : nullptr;
    from.value_type = WY_VALUE_TYPE_ELEMENT;
    wy::GCharPtr own_text;
    GList tag = {const_cast<gchar *>(wy::kTagElement), nullptr, nullptr};
    if (tree) {
      from.element_xml = const_cast<gchar *>(wy::element_item_xml_text(tree, text, own_text));
      from.tags = &tag;
      from.defined = TRUE;
    }
    wy::key_value_set_put_packed(set, key, name_space, from, tree);
    return;
  }
  if (given) {
    if (type->type == WY_VALUE_TYPE_STRING)
      from.string_value = const_cast<gchar *>(static_cast<const gchar *>(given));
    else
      type->store(&from, given, nullptr);
    from.defined = TRUE;
  }
  wy::key_value_set_put_packed(set, key, name_space, from, nullptr);
}

}  // namespace

extern "C" WYEvent *event_object_from_event(const ServiceEvent *event) noexcept {
  WYEventKeyValueSet *set = wy_event_key_value_set_new();
  const guint count = event_get_key_count(event);
  for (guint i = 0; i < count; i++) add_received_key(set, event, i);

  EventRecord *result = record_named(event_get_producer_name(event));
  result->event.key_value_set = set;
  result->event.time_stamp = event_get_timestamp(event);
  result->operation = operation_of(event_get_operation(event));
  result->producer_pid = static_cast<GPid>(event_get_producer_pid(event));
  return &result->event;
}

G_GNUC_END_IGNORE_DEPRECATIONS
