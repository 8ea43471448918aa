// The daemon's client against a scripted daemon of the test's own, for what
// the daemon alone decides: here, a schema it says has ended is forgotten.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "event_service.h"

namespace {

// Frame kinds and their payloads, as docs/protocol.md gives them.
enum : guint32 { kHello = 1, kSubscribe = 5, kWelcome = 101, kSchema = 102, kDeliver = 103 };
enum : guint32 { kSchemaEnded = 113 };

void write_frame(int fd, guint32 kind, GVariant *body) {
  g_autoptr(GVariant) message = g_variant_ref_sink(g_variant_new("(uv)", kind, body));
  const guint32 le = GUINT32_TO_LE(static_cast<guint32>(g_variant_get_size(message)));
  std::string out(reinterpret_cast<const char *>(&le), sizeof le);
  out.append(static_cast<const char *>(g_variant_get_data(message)), g_variant_get_size(message));
  ASSERT_EQ(write(fd, out.data(), out.size()), static_cast<ssize_t>(out.size()));
}

// The next frame's kind and payload; 0 at the end of the stream.
guint32 read_frame(int fd, GVariant **payload) {
  guint32 le = 0;
  if (recv(fd, &le, sizeof le, MSG_WAITALL) != sizeof le) return 0;
  std::string body(GUINT32_FROM_LE(le), '\0');
  if (recv(fd, body.data(), body.size(), MSG_WAITALL) != static_cast<ssize_t>(body.size()))
    return 0;
  gpointer copy = g_memdup2(body.data(), body.size());
  g_autoptr(GVariant) message = g_variant_ref_sink(
      g_variant_new_from_data(G_VARIANT_TYPE("(uv)"), copy, body.size(), FALSE, g_free, copy));
  guint32 kind = 0;
  g_variant_get(message, "(uv)", &kind, payload);
  return kind;
}

GVariant *bytes(const char *s) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, s, std::strlen(s) + 1, 1);
}

// One integer key "k" without a namespace.
GVariant *schema(guint32 id) {
  GVariantBuilder keys;
  g_variant_builder_init(&keys, G_VARIANT_TYPE("a(ayayuaay)"));
  g_variant_builder_add(&keys, "(@ay@ayu@aay)", bytes("k"), bytes(""), 1u,
                        g_variant_new_array(G_VARIANT_TYPE_BYTESTRING, nullptr, 0));
  return g_variant_new("(u@a(ayayuaay)@ayuu@au)", id, g_variant_builder_end(&keys),
                       bytes("producer"), 0u, id,
                       g_variant_new_fixed_array(G_VARIANT_TYPE_UINT32, nullptr, 0, sizeof(guint)));
}

GVariant *delivery(guint32 schema_id, guint32 subscription, gint32 k) {
  GVariant *value = g_variant_new_variant(g_variant_new_int32(k));
  return g_variant_new(
      "(u@auuxx@av)", schema_id,
      g_variant_new_fixed_array(G_VARIANT_TYPE_UINT32, &subscription, 1, sizeof subscription),
      guint32(EVENT_OPERATION_NONE), gint64(0), gint64(0),
      g_variant_new_array(G_VARIANT_TYPE_VARIANT, &value, 1));
}

// The scripted daemon's socket, one path for the process: the client picks
// its daemon once. Each test listens on it anew.
int listen_scripted() {
  static const struct Dir {
    std::string path;
    Dir() {
      g_autofree gchar *dir = g_dir_make_tmp("unix-client-XXXXXX", nullptr);
      path = dir ? dir : "";
      // This test's process talks to the scripted daemon alone.
      g_setenv("WYEVENT_SERVICE", ("unix:" + path + "/socket").c_str(), TRUE);
    }
    ~Dir() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } dir;
  if (dir.path.empty()) return -1;
  const std::string path = dir.path + "/socket";
  ::unlink(path.c_str());
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      listen(listener, 4) != 0) {
    close(listener);
    return -1;
  }
  return listener;
}

struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<gint32> values;

  static void deliver(ServiceEvent *event, gpointer self) {
    auto *r = static_cast<Received *>(self);
    gint64 raw = 0;
    event_get_typed_value_at(event, 0, &raw);
    gint32 k;
    std::memcpy(&k, &raw, sizeof k);
    event_free(event);
    std::lock_guard lock(r->mu);
    r->values.push_back(k);
    r->cv.notify_all();
  }
};

TEST(UnixClient, ForgetsASchemaWhoseDeclarationEnded) {
  const int listener = listen_scripted();
  ASSERT_GE(listener, 0);

  std::thread daemon([listener] {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(fd, 0);
    GVariant *payload = nullptr;
    ASSERT_EQ(read_frame(fd, &payload), kHello);
    g_variant_unref(payload);
    write_frame(fd, kWelcome,
                g_variant_new("(ub@ay)", 2u, TRUE,
                              g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 1, 1)));
    guint32 kind;
    while ((kind = read_frame(fd, &payload)) && kind != kSubscribe) g_variant_unref(payload);
    ASSERT_EQ(kind, kSubscribe);
    guint32 subscription = 0;
    g_variant_get_child(payload, 0, "u", &subscription);
    g_variant_unref(payload);
    write_frame(fd, kSchema, schema(5));
    write_frame(fd, kDeliver, delivery(5, subscription, 1));
    write_frame(fd, kSchemaEnded, g_variant_new("(u)", 5u));
    write_frame(fd, kDeliver, delivery(5, subscription, 2));  // names a forgotten schema
    write_frame(fd, kSchema, schema(6));
    write_frame(fd, kDeliver, delivery(6, subscription, 3));
    while (read_frame(fd, &payload)) g_variant_unref(payload);  // until the client leaves
    close(fd);
  });

  Received received;
  EventConsumer *consumer = event_consumer_new("unix client test");
  ASSERT_NE(consumer, nullptr);
  SubscribeExpression *every = subscribe_expression_new();
  EXPECT_NE(event_consumer_subscribe(consumer, every, Received::deliver, &received), 0u);
  subscribe_expression_free(every);
  {
    std::unique_lock lock(received.mu);
    EXPECT_TRUE(received.cv.wait_for(lock, std::chrono::seconds(60), [&] {
      return !received.values.empty() && received.values.back() == 3;
    }));
    // The event of the ended schema is dropped: it has no keys to read by.
    EXPECT_EQ(received.values, (std::vector<gint32>{1, 3}));
  }
  event_consumer_free(consumer);
  daemon.join();
  close(listener);
}

// A DELIVER whose value does not fit its key is left out; one whose insides
// run past its body ends the connection, as a daemon's loss does.
TEST(UnixClient, DropsADeliveryThatDoesNotHoldTogether) {
  const int listener = listen_scripted();
  ASSERT_GE(listener, 0);

  std::atomic<bool> dropped{false};
  std::thread daemon([listener, &dropped] {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(fd, 0);
    GVariant *payload = nullptr;
    ASSERT_EQ(read_frame(fd, &payload), kHello);
    g_variant_unref(payload);
    write_frame(fd, kWelcome,
                g_variant_new("(ub@ay)", 2u, TRUE,
                              g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 1, 1)));
    guint32 kind;
    while ((kind = read_frame(fd, &payload)) && kind != kSubscribe) g_variant_unref(payload);
    ASSERT_EQ(kind, kSubscribe);
    guint32 subscription = 0;
    g_variant_get_child(payload, 0, "u", &subscription);
    g_variant_unref(payload);
    write_frame(fd, kSchema, schema(5));
    write_frame(fd, kDeliver, delivery(5, subscription, 1));
    GVariant *text = g_variant_new_variant(bytes("one"));  // for an integer key
    write_frame(
        fd, kDeliver,
        g_variant_new(
            "(u@auuxx@av)", 5u,
            g_variant_new_fixed_array(G_VARIANT_TYPE_UINT32, &subscription, 1, sizeof subscription),
            0u, gint64(0), gint64(0), g_variant_new_array(G_VARIANT_TYPE_VARIANT, &text, 1)));
    write_frame(fd, kDeliver, delivery(5, subscription, 2));
    // The ids' end (the tuple's last byte) placed past the values.
    g_autoptr(GVariant) broken =
        g_variant_ref_sink(g_variant_new("(uv)", kDeliver, delivery(5, subscription, 3)));
    std::string body(static_cast<const char *>(g_variant_get_data(broken)),
                     g_variant_get_size(broken));
    body[body.size() - std::strlen("(uauuxxav)") - 2] = '\x7f';
    const guint32 le = GUINT32_TO_LE(static_cast<guint32>(body.size()));
    std::string out(reinterpret_cast<const char *>(&le), sizeof le);
    out += body;
    ASSERT_EQ(write(fd, out.data(), out.size()), static_cast<ssize_t>(out.size()));
    while (read_frame(fd, &payload)) g_variant_unref(payload);  // until the client leaves
    dropped = true;
    close(fd);
  });

  Received received;
  EventConsumer *consumer = event_consumer_new("unix client test");
  ASSERT_NE(consumer, nullptr);
  SubscribeExpression *every = subscribe_expression_new();
  EXPECT_NE(event_consumer_subscribe(consumer, every, Received::deliver, &received), 0u);
  subscribe_expression_free(every);
  for (int i = 0; i < 6000 && !dropped; ++i) g_usleep(10000);
  EXPECT_TRUE(dropped) << "the client kept the connection";
  {
    std::lock_guard lock(received.mu);
    EXPECT_EQ(received.values, (std::vector<gint32>{1, 2}));
  }
  event_consumer_free(consumer);
  daemon.join();
  close(listener);
}

}  // namespace
