/*
 * Builds the topics and JSON payloads that announce the bridge's events to Home Assistant, and
 * recognises such topics when they come back. Settings are derived once from a finished Config and
 * passed to the rest. Stateful instances give one config per boolean or numeric data key,
 * stateless declarations one trigger. Ids are made from readable text plus a hash, so they stay
 * the same from run to run.
 */
#include "discovery.h"

#include <glib.h>

namespace wymqtt {
namespace {

// Bounds each readable part of an id; the hash added after it keeps cut texts apart.
constexpr gsize kMaxObjectText = 64;

// What a node or object id may hold: letters, digits, '_' and '-'.
std::string id_text(std::string_view text, gsize most) {
  std::string id;
  for (const char c : text) {
    if (id.size() >= most) break;
    // Works byte by byte, so "a/b c" becomes "a_b_c" and a two-byte UTF-8 letter becomes "__".
    id.push_back(g_ascii_isalnum(c) || c == '-' ? c : '_');
  }
  // An empty id would leave an empty topic level, which is_discovery_topic refuses.
  return id.empty() ? std::string("x") : id;
}

// FNV-1a, so that two topics that read alike as ids still differ.
std::string hash_text(std::string_view text) {
  guint32 h = 2166136261u;
  for (const char c : text) {
    h ^= static_cast<guchar>(c);
    h *= 16777619u;
  }
  char buffer[16];
  g_snprintf(buffer, sizeof buffer, "%08x", h);
  return buffer;
}

// key as a Jinja string literal.
std::string jinja_string(std::string_view key) {
  // Key names land inside a template, where a bare quote would end the literal: it's becomes
  // 'it\'s'.
  std::string out = "'";
  for (const char c : key) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "'";
}

// Expects out to start as "{": at size 1 no comma is written, beyond that one is.
void member(std::string &out, std::string_view name, std::string_view value) {
  if (out.size() > 1) out.push_back(',');
  append_json_string(out, name);
  out.push_back(':');
  append_json_string(out, value);
}

// Starts with a comma, so at least one member has to be written before it.
void device(std::string &out, const DiscoverySettings &s) {
  out.append(",\"device\":{\"identifiers\":[");
  append_json_string(out, s.node);
  out.append("],\"name\":");
  append_json_string(out, s.device_name);
  out.append(",\"sw_version\":");
  append_json_string(out, WYEVENT_VERSION);
  out.push_back('}');
}

std::string config_topic(const DiscoverySettings &s, std::string_view component,
                         std::string_view object) {
  return s.prefix + "/" + std::string(component) + "/" + s.node + "/" + std::string(object) +
         "/config";
}

}  // namespace

// Needs a config that config_finish has completed, as both node and device_name come from
// client_id.
DiscoverySettings discovery_settings(const Config &config) {
  DiscoverySettings s;
  s.enabled = config.discovery;
  s.prefix = config.discovery_prefix;
  s.device_name = config.client_id;
  s.node = id_text(config.client_id, kMaxObjectText);
  s.status = status_topic(config.topic_prefix);
  return s;
}

std::vector<DiscoveryConfig> instance_configs(const DiscoverySettings &settings,
                                              const Declaration &declaration,
                                              const std::string &topic, std::string_view root) {
  std::vector<DiscoveryConfig> configs;
  // topic has to begin with root; what follows names the entity.
  const std::string_view local = std::string_view(topic).substr(root.size());
  for (const Key &key : declaration.keys) {
    if (key.role != Role::kData) continue;
    const bool binary = key.type == EVENT_TYPE_BOOL;
    if (!binary && key.type != EVENT_TYPE_INT && key.type != EVENT_TYPE_DOUBLE) continue;
    // The NUL between topic and key keeps "ab" + "c" and "a" + "bc" from hashing alike.
    const std::string object = id_text(local, kMaxObjectText) + "_" +
                               id_text(key.name, kMaxObjectText) + "_" +
                               hash_text(topic + '\0' + key.name);
    const std::string value = "value_json.Data[" + jinja_string(key.name) + "]";
    std::string payload = "{";
    member(payload, "name", std::string(local) + " " + key.name);
    member(payload, "unique_id", settings.node + "_" + object);
    member(payload, "state_topic", topic);
    // Booleans are turned into ON and OFF, the payloads a binary_sensor expects by default.
    member(payload, "value_template",
           binary ? "{{ 'ON' if " + value + " else 'OFF' }}" : "{{ " + value + " }}");
    member(payload, "availability_topic", settings.status);
    member(payload, "payload_available", "online");
    member(payload, "payload_not_available", "offline");
    device(payload, settings);
    payload.push_back('}');
    configs.push_back(
        {config_topic(settings, binary ? "binary_sensor" : "sensor", object), std::move(payload)});
  }
  return configs;
}

DiscoveryConfig trigger_config(const DiscoverySettings &settings, const Declaration &declaration,
                               std::string_view root) {
  bool sources = false;
  // With a source key the topics continue below the path, hence the "/#" filter further down.
  for (const Key &key : declaration.keys) sources = sources || key.role == Role::kSource;
  const std::string topic = std::string(root) + declaration.path;
  const std::string object = id_text(declaration.path, kMaxObjectText) + "_" + hash_text(topic);
  std::string payload = "{";
  member(payload, "automation_type", "trigger");
  // The sources follow "/&": one trigger for all of them.
  member(payload, "topic", sources ? topic + "/#" : topic);
  member(payload, "type", "event");
  member(payload, "subtype", declaration.path);
  device(payload, settings);
  payload.push_back('}');
  return {config_topic(settings, "device_automation", object), std::move(payload)};
}

// Peels the levels off from the left. The prefix is compared as a whole, because it may contain
// slashes itself.
bool is_discovery_topic(const DiscoverySettings &settings, std::string_view topic) {
  // PREFIX/COMPONENT/NODE/OBJECT/config, with this bridge's NODE.
  if (!settings.enabled || !topic.starts_with(settings.prefix + "/")) return false;
  topic.remove_prefix(settings.prefix.size() + 1);
  const gsize component = topic.find('/');
  if (component == std::string_view::npos || component == 0) return false;
  topic.remove_prefix(component + 1);
  if (!topic.starts_with(settings.node + "/")) return false;
  topic.remove_prefix(settings.node.size() + 1);
  const gsize object = topic.find('/');
  // Comparing the entire rest with "/config" also rules out further levels behind it.
  return object != std::string_view::npos && object > 0 && topic.substr(object) == "/config";
}

// Neither part can add a wildcard of its own: set_prefix refuses them, and id_text replaces them.
std::string discovery_filter(const DiscoverySettings &settings) {
  return settings.prefix + "/+/" + settings.node + "/+/config";
}

}  // namespace wymqtt
