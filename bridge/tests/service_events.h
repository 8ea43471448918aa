// Service events built as the service hands them over, for the bridge's tests.
#pragma once

#include <memory>
#include <vector>

#include "event_service_testing.h"
#include "mapping.h"
#include "wyevent_guards.h"

namespace wymqtt_test {

using ServiceEventPtr = std::unique_ptr<ServiceEvent, wy::Deleter<event_free>>;

inline constexpr const gchar *kSource[] = {"onvif-source", nullptr};
inline constexpr const gchar *kData[] = {"onvif-data", nullptr};
inline constexpr const gchar *kElementData[] = {"onvif-data", "onvif-element", nullptr};

// One key: its value as text (strings as they are), nullptr for unset.
struct K {
  const gchar *name_space;
  const gchar *name;
  guint type;
  const gchar *const *tags;
  const gchar *text;
};

inline ServiceEventPtr build(const std::vector<K> &keys, glong seconds = 1700000000,
                             glong micro = 0) {
  ServiceEventPtr event(event_service_event_new(seconds, micro));
  for (const K &k : keys) {
    gint32 i = 0;
    gdouble d = 0;
    gconstpointer value = nullptr;
    if (k.text) {
      switch (k.type) {
        case EVENT_TYPE_INT:
        case EVENT_TYPE_BOOL:
          i = static_cast<gint32>(g_ascii_strtoll(k.text, nullptr, 10));
          value = &i;
          break;
        case EVENT_TYPE_DOUBLE:
          d = g_ascii_strtod(k.text, nullptr);
          value = &d;
          break;
        default: value = k.text;
      }
    }
    event_service_event_append(event.get(), k.name_space, k.name, k.type, value, k.tags);
  }
  return event;
}

// A declaration as the watch hands it over; an unnamed one is its
// producer's first.
inline wymqtt::Declaration declare(const std::vector<K> &keys, guint id = 7, bool stateful = true,
                                   const gchar *producer = "myapp Producer") {
  ServiceEventPtr event = build(keys);
  wymqtt::Declaration d = wymqtt::declaration_from_keys(id, producer, 42, stateful, event.get());
  if (!d.named) wymqtt::set_unnamed_path(d, 1);
  return d;
}

}  // namespace wymqtt_test
