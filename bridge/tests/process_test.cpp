// wyevent-mqtt as a process: its status and last will, signals, exit codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mosquitto_fixture.h"

namespace {

using namespace wymqtt_test;

// Gives each test its own broker but leaves starting the bridge to the test, so that a subscriber
// can be in place first.
class BridgeProcess : public testing::Test {
 protected:
  void SetUp() override {
    mosquitto_lib_init();
    ASSERT_TRUE(broker_.start());
  }
  void TearDown() override {
    // Ends a bridge that a failed test left running. The test's clients are already destroyed by
    // now, as the library cleanup requires.
    bridge_.stop(SIGKILL);
    mosquitto_lib_cleanup();
  }

  bool start_bridge(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {WYEVENT_MQTT_BINARY, "--host", "127.0.0.1", "--port",
                               std::to_string(broker_.port()), "--topic-prefix", "cam"});
    return bridge_.start(args, broker_.dir().file("bridge.log"));
  }

  // retained: 1 retained, 0 live, -1 either.
  static bool status_is(Client &client, const std::string &status, int retained) {
    // Searches everything received so far, so a status that came before the call counts. A broker
    // sets the retain flag on what it replays to a new subscriber and normally clears it on live
    // messages, which is how 1 and 0 differ.
    return client.wait_for([&](const std::vector<Received> &m) {
      for (const Received &r : m)
        if (r.topic == "cam/status" && r.payload == status &&
            (retained < 0 || r.retain == (retained == 1)))
          return true;
      return false;
    });
  }

  // Declared before bridge_ and therefore destroyed after it.
  Broker broker_;
  Process bridge_;
};

TEST_F(BridgeProcess, StatusGoesOfflineThroughTheLastWillWhenKilled) {
  auto client = Client::subscribed(broker_.port(), "cam/status");
  ASSERT_TRUE(client);
  ASSERT_TRUE(start_bridge());
  ASSERT_TRUE(status_is(*client, "online", 0));
  // SIGKILL leaves the bridge no chance to publish or disconnect, so "offline" can only be the
  // will, sent by the broker.
  bridge_.stop(SIGKILL);
  ASSERT_TRUE(status_is(*client, "offline", 0));
  // A subscriber that comes afterwards gets the status only if the will was retained.
  auto late = Client::subscribed(broker_.port(), "cam/status");
  ASSERT_TRUE(late);
  EXPECT_TRUE(status_is(*late, "offline", 1));
}

TEST_F(BridgeProcess, SigtermPublishesOfflineAndExitsCleanlyWithItsFigures) {
  auto client = Client::subscribed(broker_.port(), "cam/status");
  ASSERT_TRUE(client);
  ASSERT_TRUE(start_bridge());
  ASSERT_TRUE(status_is(*client, "online", 0));
  bridge_.stop(SIGTERM);
  // stop() has to come first: the exit status and the final figures exist only once the process
  // has ended.
  EXPECT_EQ(bridge_.exit_status(), 0);
  ASSERT_TRUE(status_is(*client, "offline", 0));
  const std::string log = bridge_.log();
  EXPECT_NE(log.find("connected to 127.0.0.1:" + std::to_string(broker_.port())), std::string::npos)
      << log;
  EXPECT_NE(log.find("published 0, dropped 0 stateless events"), std::string::npos) << log;
  // Without WYEVENT_SERVICE it only sees its own process, and says so.
  EXPECT_NE(log.find("set WYEVENT_SERVICE=unix:PATH"), std::string::npos) << log;
}

TEST_F(BridgeProcess, BrokerAwayAtStartIsRetriedAndThePasswordNeverLogged) {
  broker_.stop();
  broker_.dir().write("password", "hunter2\n");
  ASSERT_TRUE(
      start_bridge({"--username", "cam", "--password-file", broker_.dir().file("password")}));
  // Waiting for this line proves that the first attempt failed before the broker returns on the
  // same port.
  ASSERT_TRUE(bridge_.wait_for_log("cannot connect to 127.0.0.1"));
  ASSERT_TRUE(broker_.start());
  auto client = Client::subscribed(broker_.port(), "cam/status");
  ASSERT_TRUE(client);
  // The bridge may reconnect before or after this client subscribes, so "online" can arrive
  // retained or live.
  ASSERT_TRUE(status_is(*client, "online", -1));
  bridge_.stop(SIGTERM);
  const std::string log = bridge_.log();
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
}

TEST_F(BridgeProcess, UsageErrorsExitTwoAndServiceErrorsOne) {
  Process bad;
  ASSERT_TRUE(bad.start({WYEVENT_MQTT_BINARY, "--qos-state", "7"}, broker_.dir().file("bad.log")));
  bad.stop(0);  // waits for it to end by itself
  EXPECT_EQ(bad.exit_status(), 2);
  EXPECT_NE(bad.log().find("qos-state: \"7\" is not a number from 0 to 2"), std::string::npos);

  Process no_ca;
  ASSERT_TRUE(no_ca.start({WYEVENT_MQTT_BINARY, "--ca-file", broker_.dir().file("missing.crt")},
                          broker_.dir().file("no-ca.log")));
  no_ca.stop(0);
  EXPECT_EQ(no_ca.exit_status(), 2);
  EXPECT_NE(no_ca.log().find("ca-file: cannot read " + broker_.dir().file("missing.crt")),
            std::string::npos)
      << no_ca.log();

  // The broker is up and its port is right, so the exit code 1 comes from the service socket,
  // whose path does not exist.
  Process unreachable;
  ASSERT_TRUE(unreachable.start({WYEVENT_MQTT_BINARY, "--port", std::to_string(broker_.port())},
                                broker_.dir().file("unreachable.log"),
                                {"WYEVENT_SERVICE=unix:" + broker_.dir().file("no-daemon")}));
  unreachable.stop(0);
  EXPECT_EQ(unreachable.exit_status(), 1);
}

}  // namespace
