// wyevent-mqtt's settings: a GKeyFile given with --config, every key of which
// is also a flag of the same name that overrides it.
#pragma once

#include <glib.h>

#include <string>
#include <utility>
#include <vector>

namespace wymqtt {

struct Config {
  std::string host = "localhost";
  gint port = 1883;
  std::string topic_prefix = "wyevent";
  std::string client_id;  // empty: "wyevent-mqtt-" and the host name
  std::string username;
  std::string password_file;
  std::string password;  // read from password_file; never logged
  bool has_password = false;
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  std::string key_password_file;
  std::string key_password;  // read from key_password_file; never logged
  gint qos_state = 1;
  gint qos_events = 0;
  std::string filter;                     // in the `wyevent monitor` syntax
  std::vector<std::string> filter_words;  // filter split as a shell would
  gint protocol = 5;                      // 5, or 4 for 3.1.1
  guint message_expiry = 0;               // seconds, for stateless events; 0: none
  guint max_in_flight = 1000;             // publishes not yet written or acknowledged
  guint max_packet_size = 0;              // with 3.1.1, the broker's limit; 0: none known
  std::vector<std::string> inbound_topics;
  bool inbound_retained = false;  // retained inbound messages become events too
  bool discovery = false;         // Home Assistant's MQTT discovery configs
  std::string discovery_prefix = "homeassistant";
};

// Parses the command line, reads the file it names, then the password file.
// FALSE with an error in G_OPTION_ERROR (a usage error, which names the key or
// flag) or G_FILE_ERROR / G_KEY_FILE_ERROR (the files). *help_shown is set
// when --help or --version printed and nothing more is to be done.
bool config_parse(gint argc, gchar **argv, Config *config, bool *help_shown, GError **error);

// Reads a GKeyFile's settings over config; the same checks as the flags.
bool config_load_key_file(GKeyFile *file, Config *config, GError **error);

// Every setting as "group", "key", in the order --help lists them.
std::vector<std::pair<std::string, std::string>> config_keys();

// Checks what no single key can, and reads the password file.
bool config_finish(Config *config, GError **error);

}  // namespace wymqtt
