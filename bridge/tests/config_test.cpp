// wyevent-mqtt's settings from its file and its flags.
#include "config.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "mosquitto_fixture.h"

namespace {

using wymqtt::Config;
using wymqtt_test::TempDir;

// Parses the flags as main() does; "" on success, else the error's message.
std::string parse(std::vector<std::string> args, Config *config) {
  // The program name has to go in before any pointer is taken, because an insert can move the
  // strings and leave earlier pointers dangling.
  args.insert(args.begin(), "wyevent-mqtt");
  std::vector<gchar *> argv;
  // The pointers lead into the strings of args, which is this function's own copy, so they stay
  // good until it returns.
  for (std::string &a : args) argv.push_back(a.data());
  // argv ends in a null pointer as main's does, but the count passed below is args.size(), which
  // leaves that null out.
  argv.push_back(nullptr);
  bool done = false;
  GError *error = nullptr;
  if (wymqtt::config_parse(static_cast<gint>(args.size()), argv.data(), config, &done, &error))
    return "";
  // The text is copied out first, since g_error_free releases the message along with the error.
  std::string message = error->message;
  g_error_free(error);
  return message;
}

// One file sets many keys and two flags contradict it: port 8883 gives way to 1884, and the topics
// list to only/#. The other keys must come through from the file.
TEST(Config, FileKeysAndFlagsThatOverrideThem) {
  TempDir dir;
  // Only the first line counts as the password, so the expected value below is s3cret, without its
  // newline or the second line.
  dir.write("password", "s3cret\nsecond line\n");
  // The prefix is written with a trailing slash and expected back without it. The filter is split
  // as a shell would split it, so the quotes keep "name=a b" as one word.
  dir.write("bridge.conf",
            "[broker]\nhost=broker.example\nport=8883\ntopic-prefix=site/cam1/\n"
            "client-id=cam1\nusername=u\npassword-file=" +
                dir.file("password") +
                "\nqos-state=2\nqos-events=1\n"
                "filter=tns1:Port 'name=a b'\nprotocol=3.1.1\nmessage-expiry=60\n"
                "[inbound]\ntopics=cmd/#;other/+/x\n");
  Config c;
  ASSERT_EQ(
      parse({"--config", dir.file("bridge.conf"), "--port", "1884", "--topics", "only/#"}, &c), "");
  EXPECT_EQ(c.host, "broker.example");
  EXPECT_EQ(c.port, 1884);
  EXPECT_EQ(c.topic_prefix, "site/cam1");
  EXPECT_EQ(c.client_id, "cam1");
  EXPECT_EQ(c.username, "u");
  EXPECT_TRUE(c.has_password);
  EXPECT_EQ(c.password, "s3cret");
  EXPECT_EQ(c.qos_state, 2);
  EXPECT_EQ(c.qos_events, 1);
  EXPECT_EQ(c.filter_words, (std::vector<std::string>{"tns1:Port", "name=a b"}));
  // The setting is held as MQTT's protocol level, in which 3.1.1 is 4 and 5 is 5.
  EXPECT_EQ(c.protocol, 4);
  EXPECT_EQ(c.message_expiry, 60u);
  // A list given by flag replaces the file's list and is not appended to it.
  EXPECT_EQ(c.inbound_topics, (std::vector<std::string>{"only/#"}));

  // The same file without the overriding flags shows that its own topics are read, split at the
  // semicolon.
  Config from_file;
  ASSERT_EQ(parse({"-c", dir.file("bridge.conf")}, &from_file), "");
  EXPECT_EQ(from_file.inbound_topics, (std::vector<std::string>{"cmd/#", "other/+/x"}));
}

TEST(Config, DefaultsWithoutAFile) {
  Config c;
  ASSERT_EQ(parse({}, &c), "");
  EXPECT_EQ(c.host, "localhost");
  EXPECT_EQ(c.port, 1883);
  EXPECT_EQ(c.topic_prefix, "wyevent");
  EXPECT_EQ(c.client_id, std::string("wyevent-mqtt-") + g_get_host_name());
  EXPECT_EQ(c.qos_state, 1);
  EXPECT_EQ(c.qos_events, 0);
  EXPECT_EQ(c.protocol, 5);
  EXPECT_FALSE(c.has_password);
  EXPECT_TRUE(c.inbound_topics.empty());
}

struct Bad {
  std::vector<std::string> args;
  // The start of the expected message; the real one may go on after it.
  const gchar *message;
};

class ConfigBad : public testing::TestWithParam<Bad> {};

TEST_P(ConfigBad, NamesTheKey) {
  Config c;
  const std::string message = parse(GetParam().args, &c);
  // Only as many characters as the expected text has are compared, so a row can leave off a tail
  // such as the one GLib adds to its quoting error. A parse that wrongly succeeds gives "", which
  // matches no row. The whole message is printed on failure.
  EXPECT_EQ(message.substr(0, strlen(GetParam().message)), GetParam().message) << message;
}

// Where a row is about one unreadable file, the other file settings name /dev/null, which can be
// opened, so that the error can only come from the file under test.
const Bad kBad[] = {
    {{"--port", "0"}, "port: \"0\" is not a number from 1 to 65535"},
    {{"--port", "http"}, "port: \"http\" is not a number from 1 to 65535"},
    {{"--qos-state", "3"}, "qos-state: \"3\" is not a number from 0 to 2"},
    {{"--qos-events", "-1"}, "qos-events: \"-1\" is not a number from 0 to 2"},
    {{"--protocol", "3.1"}, "protocol: \"3.1\" is neither 5 nor 3.1.1"},
    {{"--topic-prefix", "a/+/b"}, "topic-prefix: \"a/+/b\" holds a wildcard or starts with '$'"},
    {{"--topic-prefix", "$SYS"}, "topic-prefix: \"$SYS\" holds a wildcard or starts with '$'"},
    {{"--topics", "a/#/b"}, "topics: \"a/#/b\" is not a valid MQTT topic filter"},
    {{"--filter", "'open"}, "filter: Text ended before matching quote was found for '."},
    {{"--message-expiry", "1e3"}, "message-expiry: \"1e3\" is not a number from 0 to 4294967295"},
    {{"--cert-file", "c.pem"}, "key-file: cert-file and key-file go together"},
    {{"--cert-file", "c.pem", "--key-file", "k.pem"}, "ca-file: needed for cert-file and key-file"},
    {{"--ca-file", "/nonexistent/ca.crt"},
     "ca-file: cannot read /nonexistent/ca.crt: No such file or directory"},
    {{"--ca-file", "/dev/null", "--cert-file", "/nonexistent/c.pem", "--key-file", "/dev/null"},
     "cert-file: cannot read /nonexistent/c.pem: No such file or directory"},
    {{"--ca-file", "/dev/null", "--cert-file", "/dev/null", "--key-file", "/nonexistent/k.pem"},
     "key-file: cannot read /nonexistent/k.pem: No such file or directory"},
    {{"--key-password-file", "/dev/null"}, "key-password-file: needs key-file"},
    {{"--ca-file", "/dev/null", "--cert-file", "/dev/null", "--key-file", "/dev/null",
      "--key-password-file", "/nonexistent/pass"},
     "key-password-file: cannot open /nonexistent/pass: No such file or directory"},
    {{"--max-packet-size", "-5"}, "max-packet-size: \"-5\" is not a number from 0 to 268435460"},
    {{"--retained", "yes"}, "retained: \"yes\" is neither true nor false"},
    {{"--filter", "tns1:Port=1 =x"}, "filter: \"=x\": empty key name"},
    {{"stray"}, "unexpected argument stray"},
    {{"--bogus"}, "Unknown option --bogus"},
    {{"--password", "x"}, "Unknown option --password"},
};

INSTANTIATE_TEST_SUITE_P(Config, ConfigBad, testing::ValuesIn(kBad));

// Each file breaks one rule: an unknown key, an unknown group, a value out of range, text that is
// no key file. Errors carry the file's path in front; the range error is otherwise worded as it is
// for a flag.
TEST(Config, FileErrorsNameTheFileAndTheKey) {
  TempDir dir;
  dir.write("a.conf", "[broker]\nhots=x\n");
  dir.write("b.conf", "[brokers]\nhost=x\n");
  dir.write("c.conf", "[broker]\nport=99999\n");
  dir.write("d.conf", "not a key file\n");
  Config c;
  EXPECT_EQ(parse({"-c", dir.file("a.conf")}, &c),
            dir.file("a.conf") + ": unknown key hots in [broker]");
  EXPECT_EQ(parse({"-c", dir.file("b.conf")}, &c),
            dir.file("b.conf") + ": unknown group [brokers]");
  EXPECT_EQ(parse({"-c", dir.file("c.conf")}, &c),
            dir.file("c.conf") + ": port: \"99999\" is not a number from 1 to 65535");
  // The parser's own wording is left open here, and only the path in front of it is checked.
  EXPECT_NE(parse({"-c", dir.file("d.conf")}, &c).find(dir.file("d.conf") + ": "),
            std::string::npos);
  EXPECT_NE(parse({"-c", dir.file("none.conf")}, &c).find("No such file"), std::string::npos);
}

TEST(Config, PasswordFileReadableByOthersIsWarnedOf) {
  TempDir dir;
  dir.write("password", "hunter2\n");
  for (const int mode : {0600, 0640}) {
    // The mode is set outright because the one given at creation depends on the umask. 0640 adds
    // read access for the group, 0600 leaves the owner alone.
    g_chmod(dir.file("password").c_str(), mode);
    wymqtt_test::LogCapture log;
    Config c;
    ASSERT_EQ(parse({"--password-file", dir.file("password")}, &c), "");
    // Comparing the two truth values checks both directions: a warning for 0640 and none for 0600.
    // In either case parsing succeeds.
    EXPECT_EQ(log.text().find("can be read by other users") != std::string::npos, mode == 0640);
    EXPECT_EQ(log.text().find("hunter2"), std::string::npos);
  }
}

TEST(Config, PasswordFileErrorsNeverShowThePassword) {
  TempDir dir;
  dir.write("password", "hunter2\n");
  Config c;
  const std::string missing = parse({"--password-file", dir.file("nothing")}, &c);
  EXPECT_NE(missing.find(dir.file("nothing")), std::string::npos);
  Config v3;
  const std::string message =
      parse({"--protocol", "3.1.1", "--password-file", dir.file("password")}, &v3);
  EXPECT_EQ(message, "password-file: MQTT 3.1.1 needs a username with a password");
  // EXPECT_EQ lets the test go on, so this still guards the password if the wording above changes.
  EXPECT_EQ(message.find("hunter2"), std::string::npos);
}

// Only a regular file of modest size is read: a FIFO, a device or a
// directory named by mistake is refused at once, naming the setting.
TEST(Config, PasswordFileThatIsNoPlainFileIsRefused) {
  TempDir dir;
  // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  // This one is a regular file, refused for its size alone.
  dir.write("large", std::string(8192, 'p'));
  for (const std::string &path :
       {dir.file("fifo"), std::string("/dev/zero"), dir.path(), dir.file("large")}) {
    Config c;
    const std::string message = parse({"--password-file", path}, &c);
    // rfind from position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(message.rfind("password-file: ", 0), 0u) << path << ": " << message;
    EXPECT_NE(message.find(path), std::string::npos) << message;
    EXPECT_FALSE(c.has_password) << path;
  }
}

// Gives "" when the file cannot be read, which makes the searches that follow fail for each key.
std::string read_file(const std::string &path) {
  gchar *contents = nullptr;
  if (!g_file_get_contents(path.c_str(), &contents, nullptr, nullptr)) return {};
  std::string text(contents);
  g_free(contents);
  return text;
}

// The keys come from config_keys(), so a key added there fails this test until the help, the man
// page and the sample all show it.
TEST(Config, HelpManPageAndSampleConfigShowEveryKey) {
  gchar *out = nullptr;
  gint status = -1;
  const gchar *argv[] = {WYEVENT_MQTT_BINARY, "--help", nullptr};
  // This must be an ASSERT: if the spawn fails, out stays null and cannot be made into a string.
  ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<gchar **>(argv), nullptr, G_SPAWN_DEFAULT, nullptr,
                           nullptr, &out, nullptr, &status, nullptr));
  const std::string help = out;
  g_free(out);
  EXPECT_EQ(status, 0);
  // The man page's roff writes its dashes as "\\-".
  const std::string roff = read_file(WYEVENT_SOURCE_DIR "/bridge/wyevent-mqtt.1");
  std::string man;
  for (std::size_t at = 0; at < roff.size(); ++at) {
    // Skipping the backslash lets the dash be copied in its place, so "\-\-port" becomes "--port".
    // Other backslashes are kept.
    if (roff[at] == '\\' && at + 1 < roff.size() && roff[at + 1] == '-') ++at;
    man.push_back(roff[at]);
  }
  const std::string sample_path = WYEVENT_SOURCE_DIR "/bridge/wyevent-mqtt.conf";
  const std::string sample = read_file(sample_path);
  for (const auto &[group, key] : wymqtt::config_keys()) {
    EXPECT_NE(help.find("--" + key + "="), std::string::npos) << key;
    EXPECT_NE(man.find("--" + key), std::string::npos) << key;
    // The key must begin a line, either set or commented out with a # directly before it. A
    // mention inside a sentence does not count.
    const bool in_sample = sample.find("\n" + key + "=") != std::string::npos ||
                           sample.find("\n#" + key + "=") != std::string::npos;
    EXPECT_TRUE(in_sample) << key;
  }
  // The sample must also load as it stands, which catches keys in it that the parser no longer
  // knows.
  Config c;
  EXPECT_EQ(parse({"--config", sample_path}, &c), "");
}

}  // namespace
