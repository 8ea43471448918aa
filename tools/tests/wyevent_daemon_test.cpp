// wyevent across processes, through the event service daemon: a held state
// reaches a monitor started later, three sends reach a JSON monitor with
// their values, a filter that never matches stops at -t, and status and
// errors name the daemon.
#include <json-glib/json-glib.h>
#include <signal.h>

#include <sstream>
#include <string>
#include <vector>

#include "command_support.h"

namespace {

using namespace wytest;

// Run by with_wyeventd (tests/support/), which starts a wyeventd of its own
// and sets WYEVENT_SERVICE and WYEVENTD_SOCKET; without it every case skips.
class DaemonCommand : public testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp, so socket_ is never assigned from a null pointer, and
  // GoogleTest then leaves out the test body.
  void SetUp() override {
    const char *socket = g_getenv("WYEVENTD_SOCKET");
    if (!socket) GTEST_SKIP() << "not run by with_wyeventd";
    socket_ = socket;
  }
  std::string service() const { return "unix:" + socket_; }
  std::string socket_;
};

// getline gives no extra element for a final newline: two terminated lines give two elements and
// empty text gives none. The tests can therefore take the size as the number of events printed.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(DaemonCommand, HeldStateReachesAMonitorStartedAfter) {
  Background hold({"send", "--hold", "tns1:port=int:3:source", "tns1:active=bool:true:data"},
                  service());
  // The line comes only once the event has been sent, so waiting for it puts the monitor's start
  // after the send. The hold has to keep running meanwhile, since ending it undeclares the event.
  ASSERT_TRUE(hold.wait_for("holding declaration")) << hold.err();
  Result monitor = run({"monitor", "-n", "1", "-t", "20", "tns1:port"}, service());
  EXPECT_EQ(monitor.status, 0) << monitor.err;
  std::vector<std::string> lines = lines_of(monitor.out);
  ASSERT_EQ(lines.size(), 1u) << monitor.out;
  // Cuts off everything before the first space, so that only the keys are compared. The filter
  // named port alone, yet active is printed too: a filter selects events, not keys.
  const std::string keys = lines[0].substr(lines[0].find(' '));
  EXPECT_EQ(keys, " tns1:active=1 (bool) tns1:port=3 (int)");
  EXPECT_EQ(hold.stop(SIGINT).status, 0);
}

TEST_F(DaemonCommand, StateAndVerboseMonitorSayWhoHoldsWhichState) {
  Background hold({"send", "--hold", "tns1:port=int:4:source", "tns1:active=bool:true:data"},
                  service());
  ASSERT_TRUE(hold.wait_for("holding declaration")) << hold.err();
  Result state = run({"state", "--json", "tns1:port=4"}, service());
  EXPECT_EQ(state.status, 0) << state.err;
  std::vector<std::string> lines = lines_of(state.out);
  ASSERT_EQ(lines.size(), 1u) << state.out;
  JsonParser *parser = json_parser_new();
  ASSERT_TRUE(json_parser_load_from_data(parser, lines[0].c_str(), -1, nullptr));
  JsonObject *object = json_node_get_object(json_parser_get_root(parser));
  EXPECT_STREQ(json_object_get_string_member(object, "operation"), "initialized");
  EXPECT_NE(json_object_get_int_member(object, "pid"), 0);
  // Copied into a std::string because the text belongs to the parser, which is released on the
  // next line.
  const std::string producer = json_object_get_string_member(object, "producer");
  g_object_unref(parser);
  // The same key with another value: the empty output shows that the filter compares the value
  // too.
  EXPECT_EQ(run({"state", "tns1:port=5"}, service()).out, "");

  Result monitor = run({"monitor", "-v", "-n", "1", "-t", "20", "tns1:port"}, service());
  EXPECT_EQ(monitor.status, 0) << monitor.err;
  lines = lines_of(monitor.out);
  ASSERT_EQ(lines.size(), 1u) << monitor.out;
  // Both commands must name the holder alike: the producer taken from the JSON of state is looked
  // for in the monitor's line.
  EXPECT_NE(lines[0].find(" [" + producer + ", pid "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(", initialized]"), std::string::npos) << lines[0];
  EXPECT_EQ(hold.stop(SIGINT).status, 0);
}

TEST_F(DaemonCommand, JsonMonitorSeesThreeSendsWithTheirValues) {
  Background monitor({"monitor", "-v", "-n", "3", "-t", "30", "--json", "tns1:seq"}, service());
  // The sends below are stateless, so a monitor that subscribed after one of them would not get it
  // and would miss its count of three.
  ASSERT_TRUE(monitor.wait_for("subscribed")) << monitor.err();
  // A space and quotes, to show that the value survives the command line and the JSON escaping.
  const char *labels[] = {"one", "two two", "three\"3\""};
  for (int seq = 1; seq <= 3; seq++) {
    Result send = run({"send", "--stateless", "tns1:seq=int:" + std::to_string(seq) + ":source",
                       "level=double:" + std::to_string(seq) + ".25",
                       std::string("tns1:label=string:") + labels[seq - 1],
                       "tt:cfg=element:<tt:a n=\"" + std::to_string(seq) + "\">t</tt:a>"},
                      service());
    ASSERT_EQ(send.status, 0) << send.err;
  }
  Result result = monitor.finish();
  EXPECT_EQ(result.status, 0) << result.err;
  std::vector<std::string> lines = lines_of(result.out);
  ASSERT_EQ(lines.size(), 3u) << result.out;
  for (int seq = 1; seq <= 3; seq++) {
    SCOPED_TRACE(lines[seq - 1]);
    JsonParser *parser = json_parser_new();
    ASSERT_TRUE(json_parser_load_from_data(parser, lines[seq - 1].c_str(), -1, nullptr));
    JsonArray *keys =
        json_object_get_array_member(json_node_get_object(json_parser_get_root(parser)), "keys");
    ASSERT_EQ(json_array_get_length(keys), 4u);
    // Sorted by namespace, then name: level, tns1:label, tns1:seq, tt:cfg.
    auto value = [&](guint i) {
      return json_object_get_member(json_array_get_object_element(keys, i), "value");
    };
    // Exact comparison works because quarters have an exact binary form: for seq 2 both sides are
    // 2.25.
    EXPECT_EQ(json_node_get_double(value(0)), seq + 0.25);
    EXPECT_STREQ(json_node_get_string(value(1)), labels[seq - 1]);
    EXPECT_EQ(json_node_get_int(value(2)), seq);
    // The std::string on the right makes this a comparison of contents; the labels above, two char
    // pointers, need EXPECT_STREQ.
    EXPECT_EQ(json_node_get_string(value(3)), "<tt:a n=\"" + std::to_string(seq) + "\">t</tt:a>");
    g_object_unref(parser);
  }
}

TEST_F(DaemonCommand, FilterThatNeverMatchesStopsAtTimeout) {
  // Taken before the monitor starts, so that the second it waits lies inside the measured time.
  const gint64 start = g_get_monotonic_time();
  Background monitor({"monitor", "-v", "-t", "1", "tns1:seq=99"}, service());
  ASSERT_TRUE(monitor.wait_for("subscribed")) << monitor.err();
  Result send = run({"send", "--stateless", "tns1:seq=int:1"}, service());
  EXPECT_EQ(send.status, 0) << send.err;
  Result result = monitor.finish();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_GE(g_get_monotonic_time() - start, 1 * G_TIME_SPAN_SECOND);
}

// Nothing reads the monitor's output while the sends arrive: beyond the
// events that fit in the pipe and the 10000 that may wait, it drops events,
// and says how many as it stops. -n counts the dropped ones too.
TEST_F(DaemonCommand, MonitorWhoseOutputIsNotReadDropsAndCountsBeyondItsBound) {
  constexpr int kSends = 15000;
  Background monitor({"monitor", "-v", "-n", std::to_string(kSends), "-t", "60", "tns1:flood"},
                     service());
  ASSERT_TRUE(monitor.wait_for("subscribed")) << monitor.err();
  // run returns only when the sends are done, and nothing reads the monitor's pipe until finish
  // below; that is what lets its queue fill.
  Result send =
      run({"send", "--stateless", "--repeat", std::to_string(kSends), "tns1:flood=int:1:source"},
          service());
  ASSERT_EQ(send.status, 0) << send.err;
  Result result = monitor.finish(60000);
  EXPECT_EQ(result.status, 0) << result.err;
  const long printed = static_cast<long>(lines_of(result.out).size());
  long dropped = 0;
  const std::string said = " events dropped: output not read fast enough\n";
  const size_t at = result.err.find(said);
  // A monitor that kept up with the sends (a fast machine) drops nothing
  // and says nothing of drops.
  if (at != std::string::npos) {
    // Searches backwards from the message, because the subscribed line begins with the same
    // prefix. The prefix has 17 characters, so in "wyevent monitor: 42 events dropped" the number
    // begins at start + 17 and ends at the position at.
    const size_t start = result.err.rfind("wyevent monitor: ", at);
    ASSERT_NE(start, std::string::npos) << result.err;
    dropped = std::stol(result.err.substr(start + 17, at - start - 17));
    EXPECT_GT(dropped, 0);
  }
  EXPECT_EQ(printed + dropped, kSends) << printed << " printed";
  // Drops begin only with 10000 events waiting, and those are still printed; without drops all
  // 15000 are.
  EXPECT_GE(printed, 10000);
}

TEST_F(DaemonCommand, StatusNamesTheDaemon) {
  Result status = run({"status", "--json"}, service());
  EXPECT_EQ(status.status, 0) << status.err;
  JsonParser *parser = json_parser_new();
  ASSERT_TRUE(json_parser_load_from_data(parser, status.out.c_str(), -1, nullptr)) << status.out;
  JsonObject *object = json_node_get_object(json_parser_get_root(parser));
  EXPECT_STREQ(json_object_get_string_member(object, "backend"), "unix");
  EXPECT_EQ(json_object_get_string_member(object, "address"), socket_);
  // At least one, since other clients of the daemon may be connected at the same time.
  EXPECT_GE(json_object_get_int_member(object, "clients"), 1);
  g_object_unref(parser);
}

TEST_F(DaemonCommand, ServiceErrorsExitOneWithoutTheDaemon) {
  // Hides the fixture's service() and points at a path without a socket. The arguments are valid,
  // so the status is 1 and not 2.
  const std::string service = "unix:/nonexistent/wyevent/socket";
  const std::vector<std::vector<std::string>> commands = {
      {"send", "tns1:port=int:3"}, {"monitor", "-t", "5"}, {"status"}};
  for (const auto &args : commands) {
    Result r = run(args, service);
    EXPECT_EQ(r.status, 1) << args[0] << ": " << r.err;
    EXPECT_NE(r.err.find("wyevent " + args[0] + ": "), std::string::npos) << r.err;
  }
}

}  // namespace
