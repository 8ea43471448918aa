// Home Assistant's MQTT discovery: the retained configs that make the
// bridge's topics entities of one device. Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "mapping.h"

namespace wymqtt {

struct DiscoverySettings {
  bool enabled = false;
  std::string prefix;       // "homeassistant"
  std::string node;         // the client id, as a node id may be
  std::string device_name;  // the client id
  std::string status;       // PREFIX/status
};

DiscoverySettings discovery_settings(const Config &config);

struct DiscoveryConfig {
  std::string topic;  // PREFIX/COMPONENT/NODE/OBJECT/config
  std::string payload;
};

// For one stateful instance on topic: a binary_sensor for each boolean data
// key, a sensor for each numeric one. root: "PREFIX/onvif-ej/".
std::vector<DiscoveryConfig> instance_configs(const DiscoverySettings &settings,
                                              const Declaration &declaration,
                                              const std::string &topic, std::string_view root);

// For one stateless declaration: a device trigger on its topics.
DiscoveryConfig trigger_config(const DiscoverySettings &settings, const Declaration &declaration,
                               std::string_view root);

// Whether topic is one of this bridge's discovery configs.
bool is_discovery_topic(const DiscoverySettings &settings, std::string_view topic);
// The filter that covers them all, for learning which the broker retains.
std::string discovery_filter(const DiscoverySettings &settings);

}  // namespace wymqtt
