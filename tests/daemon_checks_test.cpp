// What wyeventd refuses at start (a socket directory others may change, a
// template value that is not its type's) and the listeners a client refuses.
#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "event_service.h"
#include "processes.h"

namespace {

constexpr uid_t kNobody = 65534;

using wytest::TempDir;

struct Outcome {
  bool ready = false;  // said it is ready (then stopped)
  int status = -1;     // its exit status, -1 when a signal ended it
  std::string log;
};

constexpr char kWyeventd[] = WYEVENT_BINARY_DIR "/daemon/wyeventd";

// Runs argv until it ends (SIGKILL after 60 s), its output in the log.
Outcome run(const std::vector<std::string> &args, const std::vector<std::string> &env = {}) {
  TempDir logs;
  wytest::Process process;
  Outcome o;
  EXPECT_TRUE(process.start(args, logs.file("log"), wytest::Launch{.env = env}));
  process.stop(0);
  o.status = process.exit_status();
  o.log = process.log();
  return o;
}

// wyeventd on socket until it is ready or ends (at most 60 s); a ready daemon
// is stopped.
Outcome daemon(const std::string &socket, const std::vector<std::string> &options = {},
               bool as_nobody = false) {
  TempDir logs;
  wytest::Daemon process;
  wytest::Launch launch;
  launch.as_nobody = as_nobody;
  Outcome o;
  o.ready = process.start(kWyeventd, socket, logs.file("log"), options, launch);
  process.stop();
  o.status = process.exit_status();
  o.log = process.log();
  return o;
}

bool failed(const Outcome &o) {
  return !o.ready && o.status > 0;
}

struct DirectoryCase {
  const char *name;
  mode_t mode;  // 0: the daemon makes it
  bool other_owner;
  bool symlink;
  bool listens;
};

TEST(SocketDirectory, OnlyOneOthersCannotChange) {
  constexpr DirectoryCase kCases[] = {
      {"made by the daemon", 0, false, false, true},
      {"ours, 0700", 0700, false, false, true},
      {"sticky and world-writable", 01777, false, false, true},
      {"writable by others", 0777, false, false, false},
      {"writable by the group", 0770, false, false, false},
      {"a symbolic link to ours", 0700, false, true, false},
      {"another user's", 0755, true, false, false},
  };
  for (const DirectoryCase &c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.other_owner && getuid() != 0) continue;  // only root can make one
    TempDir tmp;
    const std::string dir = tmp.path() + "/run";
    if (c.mode) {
      const std::string real = c.symlink ? tmp.path() + "/real" : dir;
      ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
      ASSERT_EQ(chmod(real.c_str(), c.mode), 0);
      if (c.other_owner) {
        ASSERT_EQ(chown(real.c_str(), kNobody, kNobody), 0);
      }
      if (c.symlink) {
        ASSERT_EQ(symlink(real.c_str(), dir.c_str()), 0);
      }
    }
    Outcome o = daemon(dir + "/socket");
    EXPECT_EQ(o.ready, c.listens) << o.log;
    if (!c.listens) {
      EXPECT_TRUE(failed(o)) << o.log;
      EXPECT_NE(o.log.find(dir), std::string::npos) << o.log;
    }
  }
}

// A directory above the socket's that another user owns or may change
// would let them swap it: refused, with the parent named.
TEST(SocketDirectory, ParentsOthersCannotChange) {
  constexpr struct {
    const char *name;
    mode_t mode;
    bool other_owner;
    bool listens;
  } kCases[] = {
      {"ours", 0755, false, true},
      {"sticky and world-writable", 01777, false, true},
      {"writable by the group", 0775, false, false},
      {"another user's", 0755, true, false},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.other_owner && getuid() != 0) continue;  // only root can make one
    TempDir tmp;
    const std::string parent = tmp.path() + "/parent";
    ASSERT_EQ(mkdir(parent.c_str(), 0700), 0);
    ASSERT_EQ(chmod(parent.c_str(), c.mode), 0);
    if (c.other_owner) {
      ASSERT_EQ(chown(parent.c_str(), kNobody, kNobody), 0);
    }
    Outcome o = daemon(parent + "/run/socket");
    EXPECT_EQ(o.ready, c.listens) << o.log;
    if (!c.listens) {
      EXPECT_TRUE(failed(o)) << o.log;
      EXPECT_NE(o.log.find("its parent " + parent + " (uid "), std::string::npos) << o.log;
    }
  }
}

// With --allow-group the daemon makes its directory the group's, setgid
// 2750, and the socket 0660 in it; a daemon that cannot says why and ends.
TEST(SocketDirectory, AllowGroupByHand) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to hand a directory to a group";
  constexpr gid_t kGroup = 4242;  // any group: root may give it
  TempDir tmp;
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  const std::string dir = tmp.path() + "/run";
  wytest::Daemon grouped;
  TempDir logs;
  ASSERT_TRUE(grouped.start(kWyeventd, dir + "/socket", logs.file("log"),
                            {"--allow-group", std::to_string(kGroup)}))
      << grouped.log();
  struct stat st, d;
  ASSERT_EQ(stat((dir + "/socket").c_str(), &st), 0);
  ASSERT_EQ(stat(dir.c_str(), &d), 0);
  EXPECT_EQ(d.st_mode & 07777, 02750u);
  EXPECT_EQ(d.st_gid, kGroup);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_gid, kGroup);
  grouped.stop();

  // nobody is no member of group 0 and cannot give it its directory.
  TempDir other;
  ASSERT_EQ(chmod(other.path().c_str(), 0755), 0);
  ASSERT_EQ(chown(other.path().c_str(), kNobody, kNobody), 0);
  Outcome o = daemon(other.path() + "/run/socket", {"--allow-group", "0"}, true);
  EXPECT_TRUE(failed(o)) << o.log;
  EXPECT_NE(o.log.find("cannot give it to group 0 (setgid, 2750)"), std::string::npos) << o.log;
}

// A policy the daemon cannot read, or with a group that is no namespace's,
// stops it with the reason.
TEST(Policy, FileRefusedWithItsReason) {
  TempDir tmp;
  const std::string file = tmp.path() + "/policy";
  Outcome o = daemon(tmp.path() + "/socket", {"--policy", file});
  EXPECT_TRUE(failed(o)) << o.log;
  EXPECT_NE(o.log.find("cannot read the policy " + file), std::string::npos) << o.log;
  ASSERT_TRUE(g_file_set_contents(file.c_str(), "[tns1]\ndeclare-users=root\n", -1, nullptr));
  o = daemon(tmp.path() + "/socket", {"--policy", file});
  EXPECT_TRUE(failed(o)) << o.log;
  EXPECT_NE(o.log.find("has a group [tns1], neither [namespace NAME] nor [no namespace]"),
            std::string::npos)
      << o.log;
  ASSERT_TRUE(g_file_set_contents(
      file.c_str(), "[namespace tns1]\ndeclare-users=root;no-such-user-here\n", -1, nullptr));
  o = daemon(tmp.path() + "/socket", {"--policy", file});
  EXPECT_TRUE(o.ready) << o.log;
  EXPECT_NE(o.log.find("names a user \"no-such-user-here\""), std::string::npos) << o.log;
}

TEST(Templates, ValuesOfTheirTypeOnly) {
  constexpr std::pair<const char *, const char *> kRefused[] = {
      {"int:3x", "an int"},
      {"int:5000000000", "an int"},
      {"int:-2147483649", "an int"},
      {"int:", "an int"},
      {"int: 3", "an int"},
      {"bool:yes", "a bool"},
      {"bool:TRUE", "a bool"},
      {"bool:", "a bool"},
      {"double:1.5x", "a finite double"},
      {"double:1e999", "a finite double"},
      {"double:nan", "a finite double"},
      {"double:", "a finite double"},
  };
  TempDir tmp;
  const std::string file = tmp.path() + "/templates";
  for (const auto &[definition, form] : kRefused) {
    SCOPED_TRACE(definition);
    const std::string text = std::string("[Road]\nSpeed=") + definition + "\n";
    ASSERT_TRUE(g_file_set_contents(file.c_str(), text.c_str(), -1, nullptr));
    Outcome o = daemon(tmp.path() + "/socket", {"--templates", file});
    EXPECT_TRUE(failed(o)) << o.log;
    const std::string value = std::string(definition).substr(std::string(definition).find(':') + 1);
    EXPECT_NE(o.log.find("Template Road, key Speed: \"" + value + "\" is not " + form),
              std::string::npos)
        << o.log;
  }
  // Every form that is one of its type's, in one file.
  ASSERT_TRUE(g_file_set_contents(file.c_str(),
                                  "[Road]\nA=int:-2147483648\nB=int:2147483647\nC=bool:true\n"
                                  "D=bool:0\nE=double:-0.25\nF=double:1e-3\nG=string:3x yes\n"
                                  "H=int\n",
                                  -1, nullptr));
  Outcome o = daemon(tmp.path() + "/socket", {"--templates", file});
  EXPECT_TRUE(o.ready) << o.log;
}

// Run by PeerCheck.Listener with WYEVENT_SERVICE set: opens one handle.
TEST(PeerCheck, Child) {
  if (!g_getenv("WYEVENTD_CHECKS_CHILD")) GTEST_SKIP() << "run by PeerCheck.Listener";
  EventProducer *p = event_producer_new("checks Producer");
  ASSERT_NE(p, nullptr);
  event_producer_free(p);
}

// A daemon of another uid (nobody) is refused, even in a directory of its own
// that no one else may change: only our uid, root and the package's user are
// trusted.
TEST(PeerCheck, Listener) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to run a daemon under another uid";
  for (const mode_t parent : {mode_t(0755), mode_t(01777)}) {
    SCOPED_TRACE(parent);
    TempDir tmp;
    ASSERT_EQ(chmod(tmp.path().c_str(), parent), 0);
    const std::string dir = tmp.path() + "/run", socket = dir + "/socket";
    ASSERT_EQ(mkdir(dir.c_str(), 0750), 0);
    ASSERT_EQ(chown(dir.c_str(), kNobody, kNobody), 0);
    // The daemon as nobody, kept running while the child connects.
    wytest::Daemon listener;
    TempDir logs;
    wytest::Launch nobody;
    nobody.as_nobody = true;
    ASSERT_TRUE(listener.start(kWyeventd, socket, logs.file("log"), {}, nobody)) << listener.log();
    // By its build path: under valgrind /proc/self/exe is valgrind.
    Outcome o =
        run({WYEVENT_BINARY_DIR "/tests/daemon_checks_test", "--gtest_filter=PeerCheck.Child"},
            {"WYEVENT_SERVICE=unix:" + socket, "WYEVENTD_CHECKS_CHILD=1"});
    listener.stop();
    EXPECT_NE(o.status, 0) << o.log;
    const std::string warning = "The event service daemon at " + socket +
                                " is not reachable: refused: uid 65534 listens there";
    const std::size_t at = o.log.find(warning);
    EXPECT_NE(at, std::string::npos) << o.log;
    EXPECT_EQ(o.log.find("uid 65534", at + warning.size()), std::string::npos) << o.log;
  }
}

}  // namespace
