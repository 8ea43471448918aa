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
  guint own_id = 0;  // the producer's own id of it
  std::string producer;
  guint pid = 0;
  bool stateful = false;
  std::vector<Key> keys;  // ordered by namespace, then name
  // The local topic, already escaped, levels joined by '/': the plain string
  // keys' declared values, or for a declaration without any its application
  // and the producer's own id of it (set_unnamed_path).
  std::string path;
  bool named = false;       // path came from plain string keys
  std::string application;  // escaped: the application name, else its program
  // The state it declared, for a stateful declaration whose source keys all
  // have declared values and whose declared state passes the filter.
  bool has_declared_state = false;
  std::string declared_suffix;  // "/&" and the source levels, or ""
  std::string declared_payload;
};

// Reads a declaration from its key list (the event_get_*_at accessors).
// program: the producer process's program name, for a producer whose
// application did not name itself.
Declaration declaration_from_keys(guint id, std::string_view producer, guint pid, bool stateful,
                                  const ServiceEvent *keys, std::string_view program = {});

// An unnamed declaration's path: its application, then the producer's own id
// of it, which a program that declares in the same order gives it again.
void set_unnamed_path(Declaration &declaration, guint own_id);

// Keeps the declared values of keys as the declaration's state, stamped now,
// when every source key and at least one data key has one.
void set_declared_state(Declaration &declaration, const ServiceEvent *keys, gint64 now_us);

// Whether a sorts before b with digit runs compared as numbers ("topic2"
// before "topic10").
bool natural_less(std::string_view a, std::string_view b);

// Appends value to topic as one level: '%', '/', '+', '#', control
// characters, noncharacters (U+FFFE, U+FFFF, ...), bytes that are not UTF-8
// and a leading '&' become %XX, so that a value never splits a level, never
// reads as a wildcard or as the start of the sources, and decodes back
// unchanged. An empty value is an empty level.
void append_level(std::string &topic, std::string_view value);

// "/&SOURCE/SOURCE..." for one event of the declaration, "" without source keys.
std::string source_suffix(const Declaration &declaration, const ServiceEvent *event);
// "PREFIX/onvif-ej/" before a declaration's path.
std::string topic_root(std::string_view prefix);
// "PREFIX/onvif-ej/PATH/&SOURCE..." for one event of the declaration.
std::string event_topic(std::string_view prefix, const Declaration &declaration,
                        const ServiceEvent *event);
// {"UtcTime":...,"Source":{...},"Data":{...}} for one event of the declaration,
// stamped with the event's time, or with time_us when it is not negative.
std::string event_payload(const Declaration &declaration, const ServiceEvent *event,
                          gint64 time_us = -1);
// "PREFIX/status".
std::string status_topic(std::string_view prefix);

// Writes s as a JSON string literal, quotes included; bytes that are not
// UTF-8 become U+FFFD.
void append_json_string(std::string &out, std::string_view s);

}  // namespace wymqtt
