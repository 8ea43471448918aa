// Inbound MQTT messages, in the JSON the bridge publishes, read into the keys
// of an event. Pure functions: nothing here talks to the service.
#pragma once

#include <glib.h>

#include <string>
#include <string_view>
#include <vector>

#include "mapping.h"

namespace wymqtt {

// The plain string key that carries the MQTT topic a message came on.
inline constexpr const gchar kTopicKey[] = "Topic";
// Larger payloads are refused before they are parsed.
inline constexpr gsize kMaxInboundPayload = 256 * 1024;
// Deeper nesting is refused before it is parsed.
inline constexpr guint kMaxInboundDepth = 32;

struct InboundKey {
  std::string name;
  Role role = Role::kData;
  guint type = 0;  // the service's type code
  bool element = false;
  gint32 int_value = 0;
  gboolean bool_value = FALSE;
  gdouble double_value = 0;
  std::string text;  // a string, or an element's XML text
};

struct InboundEvent {
  bool has_time = false;
  gint64 seconds = 0;
  glong microseconds = 0;
  std::vector<InboundKey> keys;  // ordered by name; a name occurs once
};

// FALSE with the reason when a payload of this length is refused unread.
bool inbound_length_ok(gsize length, std::string *error);

// Reads {"UtcTime":...,"Source":{...},"Data":{...}}; every member is optional,
// others are ignored, null values leave their key out. FALSE with the reason
// in *error for anything else.
bool parse_inbound(std::string_view payload, InboundEvent *event, std::string *error);

// The declaration an event of these keys needs, as one string: events of the
// same shape share a declaration.
std::string inbound_shape(const InboundEvent &event);

}  // namespace wymqtt
