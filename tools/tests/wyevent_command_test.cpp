// The wyevent command as a shell runs it: exit status, usage errors that
// name their argument, and what monitor and send do with the in-process
// service (which cannot reach another process: tests across processes run
// against the daemon).
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "command_support.h"

namespace {

using namespace wytest;

// Spawns the built command in each case and judges it by its exit status and by what it writes to
// stdout and stderr. Usage errors are a table: a row gives the arguments and a piece of text that
// stderr must contain, and one parameterized test goes through the rows. The other cases use the
// embedded service or point the command, through WYEVENT_SERVICE or XDG_RUNTIME_DIR, at a socket
// in a temporary directory, where the test process itself plays a daemon that does not answer. The
// directory has to outlive the listener bound in it.
struct UsageCase {
  const char *name;
  std::vector<std::string> args;
  const char *named;  // what the message must name
};

// GoogleTest prints a parameter through this operator when a case fails; without it the report
// would show the raw bytes of the struct.
std::ostream &operator<<(std::ostream &out, const UsageCase &c) {
  return out << c.name;
}

// The named text is searched for as a substring, so a row fixes only the part that identifies the
// argument. UnparsableNumber gives a good item first, a=int:1, and expects the broken second one
// to be named. The curly quote in CountNotANumber comes from GLib's own option error, while
// CountZero and the other range rows get their text from checks in the command.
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

// The row's name ends the test name, as in Table/CommandUsage.ExitsTwoNamingTheArgument/EmptyKey,
// so names must be unique and hold only letters, digits and underscores.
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
  // Stderr is compared as a whole: -v gives one line for the declaration, the first of a fresh
  // in-process service and so number 1, and one line for the series of three sends, not one per
  // send.
  Result r = run({"send", "-v", "--repeat", "3", "tns1:port=int:3:source",
                  "tns1:active=bool:true:data", "cfg=element:<a x=\"1\">t</a>"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "wyevent send: declared 1\nwyevent send: sent 3\n");
}

TEST(Command, MonitorStopsAtItsTimeout) {
  // Taken before the command starts, so the measured time includes its start-up and can only
  // exceed the timeout; hence only a lower bound is checked. Both sides are in microseconds: 0.2 s
  // is 200 * 1000.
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
            "{\"backend\":\"embedded\",\"address\":null,\"reason\":\"WYEVENT_SERVICE=embedded\","
            "\"clients\":1,\"declarations\":0,\"subscriptions\":0,\"events\":0,\"drops\":0,"
            "\"refusals\":0}\n");
  Result text = run({"status"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out.rfind("back-end:      embedded\nreason:        WYEVENT_SERVICE=embedded\n"
                           "clients:       1\n",
                           0),
            0u)
      << text.out;
}

// A socket of this process's that listens and never accepts: a hung daemon.
// With full, its backlog is filled, so that a connect no longer completes.
class HungListener {
 public:
  // addr starts zeroed and the copy leaves out the last byte of sun_path, so the path stays
  // terminated. The path must not exist yet, since bind fails on an existing file.
  HungListener(const std::string &path, bool full) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << path;
    EXPECT_EQ(listen(fd_, 0), 0);
    // The sockets are non-blocking, so the connect that finds the backlog full fails at once
    // instead of blocking the test. That failure ends the loop, with 64 as a ceiling. The failed
    // socket is pushed too, so the destructor closes it with the others.
    while (full && queued_.size() < 64) {
      int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      const bool in = connect(c, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
      queued_.push_back(c);
      if (!in) break;
    }
  }
  ~HungListener() {
    for (int c : queued_) close(c);
    close(fd_);
  }

 private:
  int fd_ = -1;
  std::vector<int> queued_;
};

struct TempDir {
  std::string path;
  TempDir() {
    g_autofree gchar *p = g_dir_make_tmp("wyevent-command-XXXXXX", nullptr);
    path = p ? p : "";
  }
  // The overload with an error_code reports a failure without throwing, which a destructor must
  // not do. A listener declared after the TempDir is destroyed before it, so its socket is closed
  // when the directory goes.
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// Cuts a member's value out of the text as it stands, quotes included: from
// {"backend":"unix","address":null} backend gives "unix" with its quotes and address gives null.
// It stops at the first comma or closing brace, so it suits only values without them. An absent
// member gives an empty string.
std::string json_member(const std::string &json, const std::string &name) {
  const std::string key = "\"" + name + "\":";
  const std::size_t at = json.find(key);
  if (at == std::string::npos) return "";
  const std::size_t from = at + key.size();
  return json.substr(from, json.find_first_of(",}", from) - from);
}

// Without WYEVENT_SERVICE: a listener of ours at $XDG_RUNTIME_DIR/wyevent/socket
// is used, and what is there (or not) is said; a hung one fails the call
// within its bound.
TEST(Command, ServiceFoundAtTheDefaultSocket) {
  TempDir runtime;
  const std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + runtime.path};
  const std::string socket = runtime.path + "/wyevent/socket";
  struct stat st;
  // Where the machine has a socket at /run/wyevent/socket, the outcome depends on who listens
  // there, so the case with no daemon is checked only without one.
  if (stat("/run/wyevent/socket", &st) != 0) {
    Result none = run({"status", "--json"}, "", env);
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(json_member(none.out, "backend"), "\"embedded\"") << none.out;
    EXPECT_NE(none.out.find("WYEVENT_SERVICE is unset and no daemon is usable at a default "
                            "socket (" +
                            socket +
                            ": No such file or directory; /run/wyevent/socket: No such "
                            "file or directory)"),
              std::string::npos)
        << none.out;
  }
  ASSERT_EQ(mkdir((runtime.path + "/wyevent").c_str(), 0700), 0);
  {
    // Trusted (ours) but silent: chosen, and the call fails within its bound.
    HungListener hung(socket, false);
    const gint64 start = g_get_monotonic_time();
    Result r = run({"status", "--json"}, "", env);
    const gint64 took_ms = (g_get_monotonic_time() - start) / 1000;
    // The status is 1, yet stdout holds the JSON object: the command prints the chosen back-end
    // first and reports the failed query afterwards.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(json_member(r.out, "backend"), "\"unix\"") << r.out;
    EXPECT_EQ(json_member(r.out, "address"), "\"" + socket + "\"") << r.out;
    EXPECT_EQ(json_member(r.out, "reason"),
              "\"WYEVENT_SERVICE is unset and a trusted daemon listens at " + socket + "\"")
        << r.out;
    EXPECT_NE(r.err.find("The event service daemon at " + socket + " is not reachable: "),
              std::string::npos)
        << r.err;
    // Bounded, not hung: the bound is two seconds, the rest start-up on a busy machine.
    EXPECT_LT(took_ms, 20000);
    std::printf("a silent listener failed wyevent status after %" G_GINT64_FORMAT " ms\n", took_ms);
    ::unlink(socket.c_str());
  }
  {
    // One that accepts no connection cannot be checked: not used, and said why.
    HungListener full(socket, true);
    Result r = run({"status", "--json"}, "", env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json_member(r.out, "backend"), "\"embedded\"") << r.out;
    EXPECT_NE(r.out.find(socket + ": the daemon does not accept connections (timed out)"),
              std::string::npos)
        << r.out;
    ::unlink(socket.c_str());
  }
}

// A send to a daemon that never answers (stopped, say) ends on SIGTERM, and
// by itself within its bound.
TEST(Command, SendToASilentDaemonEnds) {
  TempDir dir;
  const std::string socket = dir.path + "/socket";
  HungListener hung(socket, false);
  for (const bool terminated : {true, false}) {
    SCOPED_TRACE(terminated ? "SIGTERM" : "by itself");
    const gint64 start = g_get_monotonic_time();
    Background send({"send", "tns1:port=int:1:source"}, "unix:" + socket);
    // stop() sends the signal right after the spawn, possibly before the command has installed its
    // handlers, so the exit status is checked only in the round without a signal.
    Result r = terminated ? send.stop(SIGTERM) : send.finish();
    // Far below the 30 s after which finish() kills it.
    EXPECT_LT(g_get_monotonic_time() - start, 20 * G_TIME_SPAN_SECOND) << r.err;
    if (!terminated) {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("The event service daemon at " + socket + " is not reachable: "),
                std::string::npos)
          << r.err;
    }
  }
}

// A malformed WYEVENT_SERVICE is named once, with the forms it may take, and
// every call is refused without a daemon path.
TEST(Command, MalformedServiceIsNamedOnce) {
  for (const std::string value : {"unix", "unix:", "tcp:1.2.3.4"}) {
    SCOPED_TRACE(value);
    Result r = run({"send", "tns1:port=int:1:source"}, value);
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string warning = "WYEVENT_SERVICE=\"" + value +
                                "\" is none of the accepted forms \"embedded\" and \"unix:PATH\"";
    // The second search begins one character after the first hit, so it can find only a
    // repetition.
    const std::size_t at = r.err.find(warning);
    EXPECT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(warning, at + 1), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("daemon at  "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("wyevent-WARNING"), std::string::npos) << "in the library's domain";
  }
}

// A daemon that cannot be reached is the reason a send gives.
TEST(Command, UnreachableDaemonIsNamedWithTheReason) {
  TempDir dir;
  Result r = run({"send", "tns1:port=int:1:source"}, "unix:" + dir.path + "/socket");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("wyevent send: The event service daemon at " + dir.path +
                       "/socket is not reachable: No such file or directory\n"),
            std::string::npos)
      << r.err;
}

TEST(Command, InterruptEndsMonitorAndHold) {
  Background monitor({"monitor", "-v"});
  // The command installs its signal handlers before it writes this line. A signal sent earlier
  // could kill it, and stop would then return -1 instead of 0.
  ASSERT_TRUE(monitor.wait_for("subscribed\n")) << monitor.err();
  EXPECT_EQ(monitor.stop(SIGINT).status, 0);

  Background hold({"send", "--hold", "tns1:active=bool:true:data"});
  ASSERT_TRUE(hold.wait_for("holding declaration 1; interrupt to end it\n")) << hold.err();
  EXPECT_EQ(hold.stop(SIGTERM).status, 0);
}

}  // namespace
