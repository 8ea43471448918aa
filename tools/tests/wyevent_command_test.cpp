// The wyevent command as a shell runs it: exit status, usage errors that
// name their argument, and what monitor and send do with the in-process
// service (which cannot reach another process: tests across processes run
// against the daemon).
#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

struct Result {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out, err;
};

std::vector<gchar *> command_line(const std::vector<std::string> &args) {
  std::vector<gchar *> argv{const_cast<gchar *>(WYEVENT_COMMAND)};
  for (const std::string &arg : args) argv.push_back(const_cast<gchar *>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// The environment with WYEVENT_SERVICE set to service, or unset for "".
struct Environment {
  explicit Environment(const std::string &service) : env(g_get_environ()) {
    env = service.empty() ? g_environ_unsetenv(env, "WYEVENT_SERVICE")
                          : g_environ_setenv(env, "WYEVENT_SERVICE", service.c_str(), TRUE);
  }
  ~Environment() { g_strfreev(env); }
  gchar **env;
};

Result run(const std::vector<std::string> &args, const std::string &service = "") {
  std::vector<gchar *> argv = command_line(args);
  Environment environment(service);
  gchar *out = nullptr, *err = nullptr;
  gint wait_status = 0;
  GError *error = nullptr;
  Result result;
  if (!g_spawn_sync(nullptr, argv.data(), environment.env, G_SPAWN_DEFAULT, nullptr, nullptr, &out,
                    &err, &wait_status, &error)) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return result;
  }
  result.out = out;
  result.err = err;
  g_free(out);
  g_free(err);
  if (WIFEXITED(wait_status)) result.status = WEXITSTATUS(wait_status);
  return result;
}

// A command running in the background, its stderr read as it comes.
class Background {
 public:
  explicit Background(const std::vector<std::string> &args, const std::string &service = "") {
    std::vector<gchar *> argv = command_line(args);
    Environment environment(service);
    GError *error = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, argv.data(), environment.env, G_SPAWN_DO_NOT_REAP_CHILD,
                                  nullptr, nullptr, &pid_, nullptr, nullptr, &err_, &error)) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
    }
  }
  ~Background() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (err_ >= 0) close(err_);
  }

  // Reads stderr until it holds text; FALSE after timeout_ms or at its end.
  bool wait_for(const std::string &text, int timeout_ms = 20000) {
    const gint64 deadline = g_get_monotonic_time() + timeout_ms * G_TIME_SPAN_MILLISECOND;
    while (err_text_.find(text) == std::string::npos) {
      const gint64 left = (deadline - g_get_monotonic_time()) / G_TIME_SPAN_MILLISECOND;
      pollfd fd = {err_, POLLIN, 0};
      if (left <= 0 || poll(&fd, 1, static_cast<int>(left)) <= 0) return false;
      char buffer[256];
      const ssize_t n = read(err_, buffer, sizeof buffer);
      if (n <= 0) return false;
      err_text_.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }

  // Signals it and returns its exit status (-1 when it did not exit).
  int stop(int signal_number) {
    kill(pid_, signal_number);
    int wait_status = 0;
    waitpid(pid_, &wait_status, 0);
    pid_ = 0;
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  }

  const std::string &err() const { return err_text_; }

 private:
  GPid pid_ = 0;
  int err_ = -1;
  std::string err_text_;
};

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
            "\"subscriptions\":0,\"events\":0,\"drops\":0}\n");
  Result text = run({"status"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out.rfind("back-end:      embedded\nclients:       1\n", 0), 0u) << text.out;
}

TEST(Command, InterruptEndsMonitorAndHold) {
  Background monitor({"monitor", "-v"});
  ASSERT_TRUE(monitor.wait_for("subscribed\n")) << monitor.err();
  EXPECT_EQ(monitor.stop(SIGINT), 0);

  Background hold({"send", "--hold", "tns1:active=bool:true:data"});
  ASSERT_TRUE(hold.wait_for("holding declaration 1; interrupt to end it\n")) << hold.err();
  EXPECT_EQ(hold.stop(SIGTERM), 0);
}

}  // namespace
