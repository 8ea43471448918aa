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

namespace {

constexpr uid_t kNobody = 65534;

struct TempDir {
  std::string path;
  TempDir() {
    g_autofree gchar *p = g_dir_make_tmp("wyeventd-checks-XXXXXX", nullptr);
    path = p ? p : "";
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

struct Outcome {
  bool ready = false;  // said "ready on" (then stopped)
  int status = 0;      // waitpid's
  std::string log;
};

void become_nobody(gpointer) {
  if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(126);
}

// Into the one pipe read, so that a child's gtest report is seen too.
void stdout_to_stderr(gpointer nobody) {
  dup2(STDERR_FILENO, STDOUT_FILENO);
  if (nobody) become_nobody(nullptr);
}

// Runs argv with stderr read until the daemon is ready or ends (at most 60 s);
// a ready daemon is stopped.
Outcome run(const std::vector<std::string> &args, bool as_nobody = false,
            const std::vector<std::string> &env_extra = {}) {
  std::vector<gchar *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<gchar *>(a.c_str()));
  argv.push_back(nullptr);
  g_auto(GStrv) env = g_get_environ();
  for (const std::string &e : env_extra) {
    const std::size_t eq = e.find('=');
    env = g_environ_setenv(env, e.substr(0, eq).c_str(), e.c_str() + eq + 1, TRUE);
  }
  GPid pid = 0;
  gint err = -1;
  Outcome o;
  g_autoptr(GError) error = nullptr;
  if (!g_spawn_async_with_pipes(nullptr, argv.data(), env, G_SPAWN_DO_NOT_REAP_CHILD,
                                stdout_to_stderr, GINT_TO_POINTER(as_nobody), &pid, nullptr,
                                nullptr, &err, &error)) {
    ADD_FAILURE() << error->message;
    return o;
  }
  const gint64 deadline = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
  char buffer[4096];
  for (;;) {
    if (o.log.find("wyeventd: ready on") != std::string::npos) {
      o.ready = true;
      kill(pid, SIGTERM);
      break;
    }
    pollfd p = {err, POLLIN, 0};
    const gint64 left = (deadline - g_get_monotonic_time()) / 1000;
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) {
      ADD_FAILURE() << "no end and no ready within 60 s: " << o.log;
      kill(pid, SIGKILL);
      break;
    }
    const ssize_t n = read(err, buffer, sizeof buffer);
    if (n <= 0) break;
    o.log.append(buffer, static_cast<std::size_t>(n));
  }
  close(err);
  // A stopped daemon ends within seconds; one that does not is ended, so that
  // the case fails rather than the run hangs.
  const gint64 end_by = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  while (waitpid(pid, &o.status, WNOHANG) == 0) {
    if (g_get_monotonic_time() > end_by) {
      ADD_FAILURE() << "did not end within 10 s of SIGTERM: " << o.log;
      kill(pid, SIGKILL);
      waitpid(pid, &o.status, 0);
      break;
    }
    g_usleep(10 * 1000);
  }
  g_spawn_close_pid(pid);
  return o;
}

Outcome daemon(const std::vector<std::string> &args, bool as_nobody = false) {
  std::vector<std::string> all = {WYEVENT_BINARY_DIR "/daemon/wyeventd"};
  all.insert(all.end(), args.begin(), args.end());
  return run(all, as_nobody);
}

// A daemon kept running (as nobody, or not) until its socket is there.
GPid start_daemon(const std::vector<std::string> &options, const std::string &socket,
                  bool as_nobody) {
  std::vector<std::string> args = {WYEVENT_BINARY_DIR "/daemon/wyeventd", "--socket", socket};
  args.insert(args.end(), options.begin(), options.end());
  std::vector<gchar *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<gchar *>(a.c_str()));
  argv.push_back(nullptr);
  GPid pid = 0;
  if (!g_spawn_async(nullptr, argv.data(), nullptr,
                     GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDERR_TO_DEV_NULL),
                     as_nobody ? become_nobody : nullptr, nullptr, &pid, nullptr))
    return 0;
  struct stat st;
  for (int i = 0; i < 6000 && stat(socket.c_str(), &st) != 0; ++i) g_usleep(10 * 1000);
  return pid;
}

void stop_daemon(GPid pid) {
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  g_spawn_close_pid(pid);
}

bool failed(const Outcome &o) {
  return !o.ready && WIFEXITED(o.status) && WEXITSTATUS(o.status);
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
    const std::string dir = tmp.path + "/run";
    if (c.mode) {
      const std::string real = c.symlink ? tmp.path + "/real" : dir;
      ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
      ASSERT_EQ(chmod(real.c_str(), c.mode), 0);
      if (c.other_owner) {
        ASSERT_EQ(chown(real.c_str(), kNobody, kNobody), 0);
      }
      if (c.symlink) {
        ASSERT_EQ(symlink(real.c_str(), dir.c_str()), 0);
      }
    }
    Outcome o = daemon({"--socket", dir + "/socket"});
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
    const std::string parent = tmp.path + "/parent";
    ASSERT_EQ(mkdir(parent.c_str(), 0700), 0);
    ASSERT_EQ(chmod(parent.c_str(), c.mode), 0);
    if (c.other_owner) {
      ASSERT_EQ(chown(parent.c_str(), kNobody, kNobody), 0);
    }
    Outcome o = daemon({"--socket", parent + "/run/socket"});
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
  ASSERT_EQ(chmod(tmp.path.c_str(), 0755), 0);
  const std::string dir = tmp.path + "/run";
  GPid pid = start_daemon({"--allow-group", std::to_string(kGroup)}, dir + "/socket", false);
  ASSERT_NE(pid, 0);
  struct stat st, d;
  ASSERT_EQ(stat((dir + "/socket").c_str(), &st), 0);
  ASSERT_EQ(stat(dir.c_str(), &d), 0);
  EXPECT_EQ(d.st_mode & 07777, 02750u);
  EXPECT_EQ(d.st_gid, kGroup);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_gid, kGroup);
  stop_daemon(pid);

  // nobody is no member of group 0 and cannot give it its directory.
  TempDir other;
  ASSERT_EQ(chmod(other.path.c_str(), 0755), 0);
  ASSERT_EQ(chown(other.path.c_str(), kNobody, kNobody), 0);
  Outcome o = daemon({"--socket", other.path + "/run/socket", "--allow-group", "0"}, true);
  EXPECT_TRUE(failed(o)) << o.log;
  EXPECT_NE(o.log.find("cannot give it to group 0 (setgid, 2750)"), std::string::npos) << o.log;
}

// A policy the daemon cannot read, or with a group that is no namespace's,
// stops it with the reason.
TEST(Policy, FileRefusedWithItsReason) {
  TempDir tmp;
  const std::string file = tmp.path + "/policy";
  Outcome o = daemon({"--socket", tmp.path + "/socket", "--policy", file});
  EXPECT_TRUE(failed(o)) << o.log;
  EXPECT_NE(o.log.find("cannot read the policy " + file), std::string::npos) << o.log;
  ASSERT_TRUE(g_file_set_contents(file.c_str(), "[tns1]\ndeclare-users=root\n", -1, nullptr));
  o = daemon({"--socket", tmp.path + "/socket", "--policy", file});
  EXPECT_TRUE(failed(o)) << o.log;
  EXPECT_NE(o.log.find("has a group [tns1], neither [namespace NAME] nor [no namespace]"),
            std::string::npos)
      << o.log;
  ASSERT_TRUE(g_file_set_contents(
      file.c_str(), "[namespace tns1]\ndeclare-users=root;no-such-user-here\n", -1, nullptr));
  o = daemon({"--socket", tmp.path + "/socket", "--policy", file});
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
  const std::string file = tmp.path + "/templates";
  for (const auto &[definition, form] : kRefused) {
    SCOPED_TRACE(definition);
    const std::string text = std::string("[Road]\nSpeed=") + definition + "\n";
    ASSERT_TRUE(g_file_set_contents(file.c_str(), text.c_str(), -1, nullptr));
    Outcome o = daemon({"--socket", tmp.path + "/socket", "--templates", file});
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
  Outcome o = daemon({"--socket", tmp.path + "/socket", "--templates", file});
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
    ASSERT_EQ(chmod(tmp.path.c_str(), parent), 0);
    const std::string dir = tmp.path + "/run", socket = dir + "/socket";
    ASSERT_EQ(mkdir(dir.c_str(), 0750), 0);
    ASSERT_EQ(chown(dir.c_str(), kNobody, kNobody), 0);
    // The daemon as nobody, kept running while the child connects.
    GPid pid = start_daemon({}, socket, true);
    ASSERT_NE(pid, 0);
    // By its build path: under valgrind /proc/self/exe is valgrind.
    Outcome o =
        run({WYEVENT_BINARY_DIR "/tests/daemon_checks_test", "--gtest_filter=PeerCheck.Child"},
            false, {"WYEVENT_SERVICE=unix:" + socket, "WYEVENTD_CHECKS_CHILD=1"});
    stop_daemon(pid);
    EXPECT_FALSE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0) << o.log;
    const std::string warning = "The event service daemon at " + socket +
                                " is not reachable: refused: uid 65534 listens there";
    const std::size_t at = o.log.find(warning);
    EXPECT_NE(at, std::string::npos) << o.log;
    EXPECT_EQ(o.log.find("uid 65534", at + warning.size()), std::string::npos) << o.log;
  }
}

}  // namespace
