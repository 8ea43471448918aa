// Proof that the ThreadSanitizer build can be trusted with the library's own
// locks: two threads that write one int under two different wy::Lock-guarded
// mutexes are reported as a race, and the same writes under one mutex are
// not. Each case runs in a child process of this program, since a report
// ends the process that makes it. Outside the ThreadSanitizer build there is
// nothing to prove and the cases are skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "lock.h"

namespace {

constexpr char kChildVariable[] = "WYEVENT_CANARY_CHILD";

struct Guarded {
  GMutex mutexes[2];
  int value = 0;
};

void hammer(Guarded *g, GMutex *mutex) {
  for (int i = 0; i < 10000; i++) {
    wy::Lock<GMutex> lock(mutex);
    g->value++;
  }
}

// The child's part: the writes, under one mutex or two.
void run_writes(bool one_mutex) {
  Guarded g;
  for (GMutex &m : g.mutexes) {
    g_mutex_init(&m);
    wy::annotate_created(&m);
  }
  std::thread a(hammer, &g, &g.mutexes[0]);
  std::thread b(hammer, &g, &g.mutexes[one_mutex ? 0 : 1]);
  a.join();
  b.join();
  for (GMutex &m : g.mutexes) {
    wy::annotate_destroyed(&m);
    g_mutex_clear(&m);
  }
  std::printf("value %d\n", g.value);
}

struct Outcome {
  int status = -1;
  std::string output;
};

// Runs this program's own test named test in a child, as the child's part.
Outcome run_child(const std::string &test, const char *mode) {
  const std::string filter = "--gtest_filter=TsanCanary." + test;
  gchar *argv[] = {const_cast<gchar *>("/proc/self/exe"), const_cast<gchar *>(filter.c_str()),
                   nullptr};
  gchar **env = g_get_environ();
  env = g_environ_setenv(env, kChildVariable, mode, TRUE);
  // Only the report itself decides; the parent's options could suppress it.
  env = g_environ_setenv(env, "TSAN_OPTIONS", "halt_on_error=1:exitcode=66", TRUE);
  gchar *out = nullptr, *err = nullptr;
  gint status = -1;
  GError *error = nullptr;
  Outcome o;
  if (g_spawn_sync(nullptr, argv, env, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err, &status,
                   &error)) {
    o.status = status;
    o.output = std::string(out) + err;
  } else {
    o.output = error->message;
    g_error_free(error);
  }
  g_free(out);
  g_free(err);
  g_strfreev(env);
  return o;
}

bool child_mode(const char *mode) {
  const char *v = std::getenv(kChildVariable);
  return v && std::string(v) == mode;
}

void skip_without_tsan() {
#if !defined(WYEVENT_TSAN)
  GTEST_SKIP() << "only the ThreadSanitizer build proves anything here";
#endif
}

TEST(TsanCanary, ReportsWritesUnderTwoDifferentLocks) {
  if (child_mode("race")) return run_writes(false);
  skip_without_tsan();
  if (IsSkipped()) return;
  Outcome o = run_child("ReportsWritesUnderTwoDifferentLocks", "race");
  EXPECT_NE(o.status, 0) << o.output;
  EXPECT_NE(o.output.find("WARNING: ThreadSanitizer: data race"), std::string::npos) << o.output;
}

TEST(TsanCanary, StaysQuietAboutWritesUnderOneLock) {
  if (child_mode("quiet")) return run_writes(true);
  skip_without_tsan();
  if (IsSkipped()) return;
  Outcome o = run_child("StaysQuietAboutWritesUnderOneLock", "quiet");
  EXPECT_EQ(o.status, 0) << o.output;
  EXPECT_EQ(o.output.find("ThreadSanitizer"), std::string::npos) << o.output;
  EXPECT_NE(o.output.find("value 20000"), std::string::npos) << o.output;
}

}  // namespace
