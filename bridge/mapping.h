// How wyevent-mqtt turns the service's declarations and events into MQTT
// topics and JSON payloads. Pure functions: nothing here talks to the service
// or the broker.
#pragma once

#include <glib.h>

#include <string>
#include <string_view>
#include <vector>

#include "event_service.h"

namespace wymqtt {

enum class Role { kPlain, kSource, kData };

// One declared key, as a declaration's key list gives it.
struct Key {
  std::string name_space;  // "" for none
  std::string name;
  guint type = 0;  // the service's type code
  Role role = Role::kPlain;
  bool element = false;  // a string key that carries XML text
};

// What the bridge keeps of a declaration of the service.
struct Declaration {
  guint id = 0;
  std::string producer;
  guint pid = 0;
  bool stateful = false;
  std::vector<Key> keys;  // ordered by namespace, then name
  // The topic levels the declaration gives, already escaped, joined by '/':
  // its plain string keys' declared values, or the producer's name and the
  // declaration's id when it has none.
  std::string path;
};

// Reads a declaration from its key list (the event_get_*_at accessors).
Declaration declaration_from_keys(guint id, std::string_view producer, guint pid, bool stateful,
                                  const ServiceEvent *keys);

// Appends value to topic as one level: '%', '/', '+', '#', control
// characters and bytes that are not UTF-8 become %XX, so that a value never
// splits a level, never reads as a wildcard and decodes back unchanged. An
// empty value is an empty level.
void append_level(std::string &topic, std::string_view value);

// "PREFIX/onvif-ej/PATH/SOURCE..." for one event of the declaration.
std::string event_topic(std::string_view prefix, const Declaration &declaration,
                        const ServiceEvent *event);
// {"UtcTime":...,"Source":{...},"Data":{...}} for one event of the declaration.
std::string event_payload(const Declaration &declaration, const ServiceEvent *event);
// "PREFIX/status".
std::string status_topic(std::string_view prefix);

// Writes s as a JSON string literal, quotes included; bytes that are not
// UTF-8 become U+FFFD.
void append_json_string(std::string &out, std::string_view s);

}  // namespace wymqtt
