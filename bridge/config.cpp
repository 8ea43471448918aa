/*
 * Builds the bridge's Config in three layers: the defaults, a key file, and the command line,
 * which wins. One table ties a group and key to a setter that checks a text and stores it, so the
 * file and the flags meet the same checks. The flags are parsed first, because one of them names
 * the file, but their values wait in an array until the file has been applied. A last step
 * compares the settings with one another, reads the password files and fills in a missing client
 * id. Failure is reported as false with a GError set.
 */
#include "config.h"

#include <fcntl.h>
#include <glib/gstdio.h>
#include <mosquitto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <string_view>

#include "filter.h"
#include "wyevent_guards.h"

#ifndef WYEVENT_VERSION
// Keeps --version printable when the build defines no version.
#define WYEVENT_VERSION "unknown"
#endif

namespace wymqtt {
namespace {

using ContextPtr = std::unique_ptr<GOptionContext, wy::Deleter<g_option_context_free>>;
using KeyFilePtr = std::unique_ptr<GKeyFile, wy::Deleter<g_key_file_unref>>;

// Returns false whatever happens, so a setter can report and leave in one statement. The attribute
// has the compiler check the arguments from the fourth on against the format in the third. The key
// is put in front: port given as 0 reads `port: "0" is not a number from 1 to 65535`.
G_GNUC_PRINTF(3, 4)
bool bad_value(GError **error, const gchar *key, const gchar *format, ...) {
  va_list args;
  va_start(args, format);
  wy::GCharPtr message(g_strdup_vprintf(format, args));
  va_end(args);
  g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "%s: %s", key, message.get());
  return false;
}

// Both bounds are inclusive, and the whole text has to be decimal digits: a sign, a blank or a
// tail as in "1883x" is refused. GLib's own error is dropped in favour of one that names the key.
bool number(const gchar *key, const gchar *text, guint64 min, guint64 max, guint64 *out,
            GError **error) {
  if (!g_ascii_string_to_unsigned(text, 10, min, max, out, nullptr))
    return bad_value(error, key,
                     "\"%s\" is not a number from %" G_GUINT64_FORMAT " to %" G_GUINT64_FORMAT,
                     text, min, max);
  return true;
}

// Parses in 64 bits and narrows only after the range check. The cast loses nothing as long as max
// fits T, so a new table row has to choose bounds that its member's type can hold.
template <class T>
bool number_into(const gchar *key, const gchar *text, guint64 min, guint64 max, T *out,
                 GError **error) {
  guint64 value;
  if (!number(key, text, min, max, &value, error)) return false;
  *out = static_cast<T>(value);
  return true;
}

// The -1 makes GLib read up to the terminating NUL, so text has to be a C string.
bool utf8(const gchar *key, const gchar *text, GError **error) {
  if (!g_utf8_validate(text, -1, nullptr)) return bad_value(error, key, "not UTF-8");
  return true;
}

// Names that go to the broker must be UTF-8; file names need not be.
template <std::string Config::*member, bool must_be_utf8>
bool set_text(Config &c, const gchar *key, const gchar *text, GError **error) {
  if (must_be_utf8 && !utf8(key, text, error)) return false;
  c.*member = text;
  return true;
}

// The member and its bounds are template arguments because the table stores plain function
// pointers, which cannot carry data of their own. Each instance is thus a separate function with
// the signature that Setting::set asks for.
template <auto member, guint64 min, guint64 max>
bool set_number(Config &c, const gchar *key, const gchar *text, GError **error) {
  return number_into(key, text, min, max, &(c.*member), error);
}

// Trailing slashes go, since the code that builds topics adds its own: "a/b//" is stored as "a/b",
// and "/" as the empty string, which is allowed here. Wildcards are refused anywhere, '$' only in
// front. The member is assigned last, so a refused text leaves the old prefix in place;
// set_discovery_prefix relies on that.
bool set_prefix(Config &c, const gchar *key, const gchar *text, GError **error) {
  if (!utf8(key, text, error)) return false;
  std::string prefix(text);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  if (!prefix.empty() && (prefix.find_first_of("+#") != std::string::npos || prefix.front() == '$'))
    return bad_value(error, key, "\"%s\" holds a wildcard or starts with '$'", text);
  c.topic_prefix = std::move(prefix);
  return true;
}

// Appends and never clears. A caller that wants a new list to replace the old one has to empty
// inbound_topics before the first call, as both the file reader and the flag code do.
bool set_topic(Config &c, const gchar *key, const gchar *text, GError **error) {
  if (!utf8(key, text, error)) return false;
  if (mosquitto_sub_topic_check(text) != MOSQ_ERR_SUCCESS)
    return bad_value(error, key, "\"%s\" is not a valid MQTT topic filter", text);
  c.inbound_topics.emplace_back(text);
  return true;
}

// Splits the text into words with shell quoting, so that `a "b c"` gives the two words a and b c.
// Only the quoting is checked here; whether the words form a filter is found out in config_finish.
bool set_filter(Config &c, const gchar *key, const gchar *text, GError **error) {
  c.filter_words.clear();
  c.filter = text;
  // g_shell_parse_argv reports an error for a text without words, yet an empty filter is valid and
  // lets every event pass, so it returns before the split.
  if (!*text) return true;
  gint argc = 0;
  gchar **argv = nullptr;
  g_autoptr(GError) shell_error = nullptr;
  if (!g_shell_parse_argv(text, &argc, &argv, &shell_error))
    return bad_value(error, key, "%s", shell_error->message);
  for (gint i = 0; i < argc; i++) c.filter_words.emplace_back(argv[i]);
  g_strfreev(argv);
  return true;
}

// Takes exactly "true" or "false"; "TRUE", "1" and "yes" are errors. The member comes as an
// argument, which does not fit Setting::set, hence the two small wrappers below.
bool set_bool(bool Config::*member, const gchar *key, const gchar *text, Config &c,
              GError **error) {
  const std::string_view value(text);
  if (value == "true")
    c.*member = true;
  else if (value == "false")
    c.*member = false;
  else
    return bad_value(error, key, "\"%s\" is neither true nor false", text);
  return true;
}

bool set_inbound_retained(Config &c, const gchar *key, const gchar *text, GError **error) {
  return set_bool(&Config::inbound_retained, key, text, c, error);
}

bool set_discovery(Config &c, const gchar *key, const gchar *text, GError **error) {
  return set_bool(&Config::discovery, key, text, c, error);
}

// Borrows set_prefix, which can only write topic_prefix, and then puts the real one back. With
// topic_prefix "wyevent" and the text "ha/", topic_prefix is "ha" for a moment, that value moves
// to discovery_prefix, and "wyevent" returns. When set_prefix fails it has written nothing, so the
// early return needs no restoring.
bool set_discovery_prefix(Config &c, const gchar *key, const gchar *text, GError **error) {
  const std::string saved = c.topic_prefix;
  if (!set_prefix(c, key, text, error)) return false;
  c.discovery_prefix = std::move(c.topic_prefix);
  c.topic_prefix = saved;
  // Unlike the topic prefix this one may not be empty. The test comes after the slashes were
  // stripped, so "/" is refused as well.
  if (c.discovery_prefix.empty()) return bad_value(error, key, "is empty");
  return true;
}

// Stores the protocol level rather than the version's name: "3.1.1" becomes 4, the number
// config_finish compares with. The text "4" itself is not accepted.
bool set_protocol(Config &c, const gchar *key, const gchar *text, GError **error) {
  const std::string_view value(text);
  if (value == "5")
    c.protocol = 5;
  else if (value == "3.1.1")
    c.protocol = 4;
  else
    return bad_value(error, key, "\"%s\" is neither 5 nor 3.1.1", text);
  return true;
}

// One row serves both sources: group and key locate it for the file, while key, arg and help make
// up the flag. The setter is handed the key again so that its error can name it.
struct Setting {
  const gchar *group;
  const gchar *key;
  const gchar *arg;
  const gchar *help;
  bool (*set)(Config &, const gchar *key, const gchar *text, GError **error);
};

// Shared by the table and by the group check in config_load_key_file, so the two cannot drift
// apart. A new group needs a constant here and a term in that check.
constexpr const gchar kBroker[] = "broker";
constexpr const gchar kInbound[] = "inbound";
constexpr const gchar kHomeAssistant[] = "homeassistant";

// Every setting, once: the file's keys and the flags come from this table.
constexpr std::array<Setting, 20> kSettings = {{
    {kBroker, "host", "HOST", "The broker's host name or address (localhost)",
     set_text<&Config::host, true>},
    {kBroker, "port", "PORT", "The broker's port (1883)", set_number<&Config::port, 1, 65535>},
    {kBroker, "topic-prefix", "PREFIX", "The first levels of every topic (wyevent)", set_prefix},
    {kBroker, "client-id", "ID", "The MQTT client id (wyevent-mqtt-HOSTNAME)",
     set_text<&Config::client_id, true>},
    {kBroker, "username", "NAME", "The user name to log in with",
     set_text<&Config::username, true>},
    {kBroker, "password-file", "FILE", "A file holding the password (its first line)",
     set_text<&Config::password_file, false>},
    {kBroker, "ca-file", "FILE", "Certificates to verify the broker with; turns TLS on",
     set_text<&Config::ca_file, false>},
    {kBroker, "cert-file", "FILE", "This client's certificate, for TLS",
     set_text<&Config::cert_file, false>},
    {kBroker, "key-file", "FILE", "The key of the client's certificate",
     set_text<&Config::key_file, false>},
    {kBroker, "key-password-file", "FILE", "A file holding the key's pass phrase (its first line)",
     set_text<&Config::key_password_file, false>},
    {kBroker, "qos-state", "0|1|2", "QoS of stateful (retained) events and the status (1)",
     set_number<&Config::qos_state, 0, 2>},
    {kBroker, "qos-events", "0|1|2", "QoS of stateless events (0)",
     set_number<&Config::qos_events, 0, 2>},
    {kBroker, "filter", "FILTER", "Which events to publish, as `wyevent monitor` takes them",
     set_filter},
    {kBroker, "protocol", "5|3.1.1", "The MQTT version (5)", set_protocol},
    {kBroker, "message-expiry", "SECONDS",
     "With MQTT 5, how long the broker keeps stateless events (0: no limit)",
     set_number<&Config::message_expiry, 0, G_MAXUINT32>},
    {kBroker, "max-packet-size", "BYTES",
     "With MQTT 3.1.1, the broker's largest packet (0: unknown); MQTT 5 brokers say it",
     set_number<&Config::max_packet_size, 0, 268435460>},
    {kInbound, "topics", "FILTER", "Topic filters whose messages become events; repeat for several",
     set_topic},
    {kInbound, "retained", "true|false",
     "Whether retained messages become events too (false: they are ignored)", set_inbound_retained},
    {kHomeAssistant, "discovery", "true|false",
     "Whether to publish Home Assistant's MQTT discovery configs (false)", set_discovery},
    {kHomeAssistant, "prefix", "PREFIX", "Home Assistant's discovery prefix (homeassistant)",
     set_discovery_prefix},
}};

// Both parts have to match, so a key placed under the wrong group is as unknown as a misspelt one.
// The flags carry no group, which is why key names must also be unique across the whole table.
const Setting *find_setting(std::string_view group, std::string_view key) {
  for (const Setting &s : kSettings)
    if (group == s.group && key == s.key) return &s;
  return nullptr;
}

// A list setting is recognised by its setter. Another list key would need more than a term here,
// because both places that ask this question go on to work with inbound_topics by name.
bool is_list(const Setting &s) {
  return s.set == set_topic;
}

constexpr const gchar kDescription[] =
    "Publishes the events of the event service to an MQTT broker, and turns\n"
    "messages of the inbound topics into events. Every key of the configuration\n"
    "file's groups [broker], [inbound] and [homeassistant] is also a flag of the\n"
    "same name, which overrides the file. The password is only ever read from\n"
    "password-file. The packaged configuration is /etc/wyevent/wyevent-mqtt.conf.\n"
    "\n"
    "Topics: PREFIX/onvif-ej/, the declaration's plain string values in natural\n"
    "order (or its application's name and its number among that producer's\n"
    "declarations), then \"&\" and the source values: PREFIX/onvif-ej/A/B/&1/2.\n"
    "Payloads: {\"UtcTime\":...,\"Source\":{...},\"Data\":{...}}. Stateful events are\n"
    "retained; PREFIX/status is \"online\", with a last will of \"offline\".\n"
    "\n"
    "See wyevent-mqtt(1).";

// The first line of the password file. Only a regular file of at most
// kMaxPasswordFile bytes is read, opened without blocking, so that a FIFO or
// a device named by mistake cannot hold or exhaust the bridge; what was read
// is wiped before it is freed.
constexpr gsize kMaxPasswordFile = 4096;

// Stores the text before the first CR or LF in *password; an empty file yields an empty password
// and still succeeds. When it fails, *password is left as it was.
bool read_password(const gchar *key, const gchar *path, std::string *password, GError **error) {
  const int fd = g_open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  if (fd < 0) {
    // errno is copied at once, because calls made while the message is built may change it.
    const int saved = errno;
    return bad_value(error, key, "cannot open %s: %s", path, g_strerror(saved));
  }
  // Closes the descriptor on every return below. It is declared after the check above, so it never
  // holds a negative one.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  GStatBuf st;
  // Asks about the open descriptor, not the path, so the file examined is the file read, even if
  // the path is replaced in between.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    return bad_value(error, key, "%s is not a regular file", path);
  // Any permission bit for group or others counts: mode 0640 leaves 040 and warns, 0600 leaves 0
  // and does not. It is a warning only, and reading goes on.
  if (st.st_mode & 077) g_warning("the password file %s can be read by other users", path);
  // The one byte beyond the limit tells a full file from an oversized one: 4096 bytes leave got at
  // 4096, which fits, while a larger file brings it to 4097.
  std::array<char, kMaxPasswordFile + 1> text{};
  gsize got = 0;
  // read may deliver less than was asked for, so it is repeated until the buffer is full or
  // nothing more comes. A call interrupted by a signal is tried again.
  while (got < text.size()) {
    const ssize_t n = read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<gsize>(n);
  }
  const bool fits = got <= kMaxPasswordFile;
  if (fits) {
    // Without a line end find_first_of gives npos, and substr then takes the whole text.
    // "abc\r\nnote" yields "abc".
    const std::string_view read_text(text.data(), got);
    *password = read_text.substr(0, read_text.find_first_of("\r\n"));
  }
  std::fill(text.begin(), text.end(), '\0');
  if (!fits)
    return bad_value(error, key, "%s is larger than %zu bytes", path,
                     static_cast<size_t>(kMaxPasswordFile));
  return true;
}

// A TLS file that cannot be read is named at start, not found out at each
// connection attempt.
bool readable(const gchar *key, const std::string &path, GError **error) {
  // An unset file passes, so config_finish can hand over all three paths without asking which are
  // in use.
  if (path.empty()) return true;
  const int fd = g_open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  if (fd < 0) {
    const int saved = errno;
    return bad_value(error, key, "cannot read %s: %s", path.c_str(), g_strerror(saved));
  }
  // Being able to open the file is the whole test; its contents are not looked at.
  close(fd);
  return true;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> config_keys() {
  std::vector<std::pair<std::string, std::string>> keys;
  for (const Setting &s : kSettings) keys.emplace_back(s.group, s.key);
  return keys;
}

// Overwrites just the settings the file mentions and stops at the first error, so after a failure
// config may already hold values from earlier keys.
bool config_load_key_file(GKeyFile *file, Config *config, GError **error) {
  gsize n_groups = 0;
  g_auto(GStrv) groups = g_key_file_get_groups(file, &n_groups);
  for (gsize g = 0; g < n_groups; g++) {
    gsize n_keys = 0;
    g_auto(GStrv) keys = g_key_file_get_keys(file, groups[g], &n_keys, nullptr);
    const std::string_view group = groups[g];
    // Tested apart from the key lookup, since a misspelt group without keys would otherwise go
    // unnoticed. The constants are compared by content, because group is a string_view.
    if (group != kBroker && group != kInbound && group != kHomeAssistant) {
      g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "unknown group [%s]", groups[g]);
      return false;
    }
    for (gsize k = 0; k < n_keys; k++) {
      const Setting *setting = find_setting(groups[g], keys[k]);
      if (!setting) {
        g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "unknown key %s in [%s]",
                    keys[k], groups[g]);
        return false;
      }
      if (is_list(*setting)) {
        gsize n = 0;
        // GKeyFile splits the value at ';', so "a/#;b/#" gives two filters.
        g_auto(GStrv) values = g_key_file_get_string_list(file, groups[g], keys[k], &n, error);
        if (!values) return false;
        // The file's list replaces what config held. Empty items are skipped below, so a bare
        // "topics=" leaves no inbound topics.
        config->inbound_topics.clear();
        for (gsize i = 0; i < n; i++)
          if (*values[i] && !setting->set(*config, setting->key, values[i], error)) return false;
        continue;
      }
      wy::GCharPtr value(g_key_file_get_string(file, groups[g], keys[k], error));
      // A null value means GLib could not read the string and has already filled in error.
      if (!value || !setting->set(*config, setting->key, value.get(), error)) return false;
    }
  }
  return true;
}

// Runs after both the file and the flags, since a pair such as cert-file and key-file may come
// half from each. On success config is complete: client_id is not empty, and the secrets are
// loaded.
bool config_finish(Config *config, GError **error) {
  const bool tls_files = !config->cert_file.empty() || !config->key_file.empty();
  // True when exactly one of the two is set. The error is filed under the one that is missing.
  if (config->cert_file.empty() != config->key_file.empty())
    return bad_value(error, config->cert_file.empty() ? "cert-file" : "key-file",
                     "cert-file and key-file go together");
  if (tls_files && config->ca_file.empty())
    return bad_value(error, "ca-file", "needed for cert-file and key-file");
  if (!config->key_password_file.empty() && config->key_file.empty())
    return bad_value(error, "key-password-file", "needs key-file");
  if (!readable("ca-file", config->ca_file, error) ||
      !readable("cert-file", config->cert_file, error) ||
      !readable("key-file", config->key_file, error))
    return false;
  if (!config->key_password_file.empty() &&
      !read_password("key-password-file", config->key_password_file.c_str(), &config->key_password,
                     error))
    return false;
  // Parsed only to reject a bad filter at start; the result is dropped, and config keeps the
  // words.
  g_autoptr(GError) filter_error = nullptr;
  Filter filter;
  if (!Filter::parse(config->filter_words, &filter, &filter_error))
    return bad_value(error, "filter", "%s", filter_error->message);
  if (config->client_id.empty())
    config->client_id = std::string("wyevent-mqtt-") + g_get_host_name();

  if (!config->password_file.empty()) {
    if (!read_password("password-file", config->password_file.c_str(), &config->password, error))
      return false;
    // Set even when the file's first line is empty, so that an empty password can be told from
    // none.
    config->has_password = true;
    // MQTT 3.1.1 forbids a password without a user name; MQTT 5 allows it.
    if (config->protocol == 4 && config->username.empty())
      return bad_value(error, "password-file", "MQTT 3.1.1 needs a username with a password");
  }
  return true;
}

// Any true return without *help_shown means that config has passed config_finish. A false return
// may leave config partly changed.
bool config_parse(gint argc, gchar **argv, Config *config, bool *help_shown, GError **error) {
  *help_shown = false;
  // Slot i belongs to kSettings[i], and null means the flag was not given. The list setting's slot
  // stays null, because its values gather in topics.
  std::array<gchar *, kSettings.size()> values{};
  gchar **topics = nullptr;
  gchar *config_file = nullptr;
  gboolean version = FALSE;
  // Captures by reference, since GLib fills the variables in later. It has to run once on each way
  // out after the parse; null pointers are harmless to g_free and g_strfreev.
  auto free_option_values = [&] {
    for (gchar *v : values) g_free(v);
    g_strfreev(topics);
    g_free(config_file);
  };

  // The entries hold the addresses of values, topics, config_file and version, so these must stay
  // where they are until the parse is done.
  std::vector<GOptionEntry> entries;
  entries.push_back({"config", 'c', 0, G_OPTION_ARG_FILENAME, &config_file,
                     "The configuration file (a GKeyFile)", "FILE"});
  for (gsize i = 0; i < kSettings.size(); i++) {
    const Setting &s = kSettings[i];
    if (is_list(s))
      entries.push_back({s.key, 0, 0, G_OPTION_ARG_STRING_ARRAY, &topics, s.help, s.arg});
    else
      entries.push_back({s.key, 0, 0, G_OPTION_ARG_STRING, &values[i], s.help, s.arg});
  }
  entries.push_back({"version", 'V', 0, G_OPTION_ARG_NONE, &version, "Print the version", nullptr});
  // GLib finds the end of the entries by one with a null name.
  entries.push_back({});

  ContextPtr context(g_option_context_new("- bridge the event service to an MQTT broker"));
  g_option_context_add_main_entries(context.get(), entries.data(), nullptr);
  g_option_context_set_description(context.get(), kDescription);
  bool ok = g_option_context_parse(context.get(), &argc, &argv, error);
  // The parse takes the options it knows out of argv, so whatever remains after the program's name
  // is a stray argument.
  if (ok && argc > 1) {
    g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_FAILED, "unexpected argument %s", argv[1]);
    ok = false;
  }
  // Answered before the configuration file is opened, so --version works even when that file is
  // broken.
  if (ok && version) {
    g_print("wyevent-mqtt %s\n", WYEVENT_VERSION);
    *help_shown = true;
    free_option_values();
    return true;
  }
  if (ok && config_file) {
    KeyFilePtr file(g_key_file_new());
    // A separate error, so that the file's path can be put in front of the message while domain
    // and code stay the same.
    g_autoptr(GError) file_error = nullptr;
    if (!g_key_file_load_from_file(file.get(), config_file, G_KEY_FILE_NONE, &file_error) ||
        !config_load_key_file(file.get(), config, &file_error)) {
      g_set_error(error, file_error->domain, file_error->code, "%s: %s", config_file,
                  file_error->message);
      ok = false;
    }
  }
  // Comes after the file so that the flags override it. The loop ends at the first refused value,
  // whose error is then the one returned.
  for (gsize i = 0; ok && i < kSettings.size(); i++)
    if (values[i]) ok = kSettings[i].set(*config, kSettings[i].key, values[i], error);
  if (ok && topics) {
    // Topics given as flags replace the file's list instead of adding to it.
    config->inbound_topics.clear();
    for (gchar **t = topics; ok && *t; t++) ok = set_topic(*config, "topics", *t, error);
  }
  // Config holds its own copies in std::string, so GLib's strings can go before the final checks.
  free_option_values();
  return ok && config_finish(config, error);
}

}  // namespace wymqtt
