// The wyevent command as a shell runs it: exit status, usage errors that
// name their argument, and what monitor and send do with the in-process
// service (which cannot reach another process: tests across processes run
// against the daemon).
#include <signal.h>

#include <ostream>
#include <string>
#include <vector>

#include "command_support.h"

namespace {

using namespace wytest;

struct UsageCase {
  const char *name;
  std::vector<std::string> args;
  const char *named;  // what the message must name
};

std::ostream &operator<<(std::ostream &out, const UsageCase &c) {
  return out << c.name;
}

const UsageCase kUsage[] = {
    {"UnknownType", {"send", "tns1:port=integer:3"}, "\"tns1:port=integer:3\": unknown type"},
    {"UnparsableNumber",
     {"send", "a=int:1", "tns1:port=int:3x:source"},
     "\"tns1:port=int:3x:source\": \"3x\" is not an integer"},
    {"UnparsableDouble", {"send", "level=double:one"}, "\"level=double:one\""},
    {"BrokenXml", {"send", "cfg=element:<a><b></a>"}, "\"cfg=element:<a><b></a>\""},
    {"EmptyKey", {"send", "tns1:=int:3"}, "\"tns1:=int:3\": empty key name"},
    {"BadNamespaceSyntax", {"send", ":port=int:3"}, "\":port=int:3\": bad namespace syntax"},
    {"FilterBadNamespaceSyntax", {"monitor", "a:b:c=1"}, "\"a:b:c=1\": bad namespace syntax"},
    {"FilterEmptyKey", {"monitor", "tns1:"}, "\"tns1:\": empty key name"},
    {"NoItems", {"send"}, "no KEY=TYPE:VALUE given"},
    {"CountNotANumber", {"monitor", "-n", "many"}, "many\u201d for -n"},
    {"CountNegative", {"monitor", "-n", "-1"}, "-n -1"},
    {"CountZero", {"monitor", "-n", "0"}, "-n 0"},
    {"TimeoutNegative", {"monitor", "-t", "-2"}, "-t -2"},
    {"UnknownOption", {"monitor", "--bogus"}, "--bogus"},
    {"RepeatZero", {"send", "--repeat", "0", "a=int:1"}, "--repeat 0"},
    {"IntervalNegative", {"send", "--interval", "-5", "a=int:1"}, "--interval -5"},
    {"HoldStateless", {"send", "--hold", "--stateless", "a=int:1:data"}, "--hold"},
    {"HoldWithoutData", {"send", "--hold", "a=int:1:source"}, "--hold needs a key tagged :data"},
    {"UnknownCommand", {"frob"}, "unknown command \"frob\""},
    {"UnknownTopOption", {"--bogus"}, "--bogus"},
    {"NoCommand", {}, "COMMAND"},
    {"StatusArgument", {"status", "extra"}, "unexpected argument \"extra\""},
};

class CommandUsage : public testing::TestWithParam<UsageCase> {};

TEST_P(CommandUsage, ExitsTwoNamingTheArgument) {
  const UsageCase &c = GetParam();
  Result r = run(c.args);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(Table, CommandUsage, testing::ValuesIn(kUsage),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Command, VersionAndHelpEverywhere) {
  Result version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "wyevent " WYEVENT_VERSION "\n");
  const std::vector<std::vector<std::string>> helps = {
      {"--help"}, {"monitor", "--help"}, {"send", "--help"}, {"status", "--help"}};
  for (const auto &args : helps) {
    Result help = run(args);
    EXPECT_EQ(help.status, 0) << args[0];
    EXPECT_EQ(help.out.rfind("Usage:", 0), 0u) << help.out;
  }
}

TEST(Command, SendDeclaresSendsAndUndeclares) {
  Result r = run({"send", "-v", "--repeat", "3", "tns1:port=int:3:source",
                  "tns1:active=bool:true:data", "cfg=element:<a x=\"1\">t</a>"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "wyevent send: declared 1\nwyevent send: sent 3\n");
}

TEST(Command, MonitorStopsAtItsTimeout) {
  const gint64 start = g_get_monotonic_time();
  Result r = run({"monitor", "-v", "-t", "0.2", "tns1:port=3"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "wyevent monitor: subscribed\n");
  EXPECT_GE(g_get_monotonic_time() - start, 200 * G_TIME_SPAN_MILLISECOND);
}

TEST(Command, StatusOfTheInProcessService) {
  Result r = run({"status", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"backend\":\"embedded\",\"address\":null,\"clients\":1,\"declarations\":0,"
            "\"subscriptions\":0,\"events\":0,\"drops\":0,\"refusals\":0}\n");
  Result text = run({"status"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out.rfind("back-end:      embedded\nclients:       1\n", 0), 0u) << text.out;
}

TEST(Command, InterruptEndsMonitorAndHold) {
  Background monitor({"monitor", "-v"});
  ASSERT_TRUE(monitor.wait_for("subscribed\n")) << monitor.err();
  EXPECT_EQ(monitor.stop(SIGINT).status, 0);

  Background hold({"send", "--hold", "tns1:active=bool:true:data"});
  ASSERT_TRUE(hold.wait_for("holding declaration 1; interrupt to end it\n")) << hold.err();
  EXPECT_EQ(hold.stop(SIGTERM).status, 0);
}

}  // namespace
