// The daemon's client against a scripted daemon of the test's own, for what
// the daemon alone decides: a schema it says has ended is forgotten, and a
// daemon that holds the client's writes back still has its frames read.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "event_service.h"
#include "event_service_control.h"

namespace {

// Frame kinds and their payloads, as docs/protocol.md gives them.
enum : guint32 { kHello = 1, kSubscribe = 5, kPing = 14 };
enum : guint32 { kWelcome = 101, kSchema = 102, kDeliver = 103, kReply = 105, kSchemaEnded = 113 };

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

// The scripted daemon's socket, one for the whole run: a process picks its
// daemon's address once.
class Listener {
 public:
  static int fd() {
    static Listener listener;
    return listener.fd_;
  }

 private:
  Listener() {
    dir_ = g_dir_make_tmp("unix-client-XXXXXX", nullptr);
    const std::string path = std::string(dir_) + "/socket";
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd_, 4) != 0)
      ADD_FAILURE() << "cannot listen on " << path;
    // This test's process talks to the scripted daemon alone.
    g_setenv("WYEVENT_SERVICE", ("unix:" + path).c_str(), TRUE);
  }
  ~Listener() {
    close(fd_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    g_free(dir_);
  }

  gchar *dir_ = nullptr;
  int fd_ = -1;
};

// The next client's connection, welcomed.
int accept_client() {
  const int fd = accept4(Listener::fd(), nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_GE(fd, 0);
  GVariant *payload = nullptr;
  EXPECT_EQ(read_frame(fd, &payload), kHello);
  if (payload) g_variant_unref(payload);
  write_frame(
      fd, kWelcome,
      g_variant_new("(ub@ay)", 2u, TRUE, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 1, 1)));
  return fd;
}

// Skips the client's frames up to its first SUBSCRIBE; that subscription's id,
// 0 when the client left first.
guint32 await_subscription(int fd) {
  GVariant *payload = nullptr;
  guint32 kind;
  while ((kind = read_frame(fd, &payload)) && kind != kSubscribe) g_variant_unref(payload);
  if (kind != kSubscribe) return 0;
  guint32 subscription = 0;
  g_variant_get_child(payload, 0, "u", &subscription);
  g_variant_unref(payload);
  return subscription;
}

// Reads the client's frames, answering its pings, until it has answered
// pings of them or the client left; the id of the last subscription.
guint32 serve(int fd, int pings) {
  guint32 subscription = 0;
  GVariant *payload = nullptr;
  while (pings > 0) {
    const guint32 kind = read_frame(fd, &payload);
    if (!kind) break;
    guint32 id = 0;
    if (kind == kPing || kind == kSubscribe) g_variant_get_child(payload, 0, "u", &id);
    g_variant_unref(payload);
    if (kind == kSubscribe) subscription = id;
    if (kind != kPing) continue;
    write_frame(fd, kReply,
                g_variant_new("(ub@ay)", id, TRUE,
                              g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 1, 1)));
    --pings;
  }
  return subscription;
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

  // Waits for a delivery of k; then f, under the lock.
  template <class F>
  void await(gint32 k, F f) {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60),
                            [&] { return !values.empty() && values.back() == k; }));
    f();
  }
};

// A consumer subscribed to every event, delivering to received.
EventConsumer *consumer_of_every(Received *received) {
  EventConsumer *consumer = event_consumer_new("unix client test");
  EXPECT_NE(consumer, nullptr);
  SubscribeExpression *every = subscribe_expression_new();
  EXPECT_NE(event_consumer_subscribe(consumer, every, Received::deliver, received), 0u);
  subscribe_expression_free(every);
  return consumer;
}

TEST(UnixClient, ForgetsASchemaWhoseDeclarationEnded) {
  ASSERT_GE(Listener::fd(), 0);
  std::thread daemon([] {
    const int fd = accept_client();
    const guint32 subscription = await_subscription(fd);
    ASSERT_NE(subscription, 0u);
    write_frame(fd, kSchema, schema(5));
    write_frame(fd, kDeliver, delivery(5, subscription, 1));
    write_frame(fd, kSchemaEnded, g_variant_new("(u)", 5u));
    write_frame(fd, kDeliver, delivery(5, subscription, 2));  // names a forgotten schema
    write_frame(fd, kSchema, schema(6));
    write_frame(fd, kDeliver, delivery(6, subscription, 3));
    GVariant *payload = nullptr;
    while (read_frame(fd, &payload)) g_variant_unref(payload);  // until the client leaves
    close(fd);
  });

  Received received;
  EventConsumer *consumer = consumer_of_every(&received);
  // The event of the ended schema is dropped: it has no keys to read by.
  received.await(3, [&] { EXPECT_EQ(received.values, (std::vector<gint32>{1, 3})); });
  event_consumer_free(consumer);
  daemon.join();
}

// A daemon that reads nothing more from this client (holding it behind a
// slow consumer, say) while it writes to it: a call whose frame cannot go
// yet waits, and the frames already coming are read and delivered meanwhile.
TEST(UnixClient, ACallWhoseFrameWaitsLeavesDeliveriesFlowing) {
  ASSERT_GE(Listener::fd(), 0);
  std::mutex mu;
  std::condition_variable cv;
  bool deliver = false, delivered = false;
  std::thread daemon([&] {
    const int fd = accept_client();
    // The subscription's and the declaration's pings.
    const guint32 subscription = serve(fd, 2);
    write_frame(fd, kSchema, schema(5));
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return deliver; });
    write_frame(fd, kDeliver, delivery(5, subscription, 7));
    cv.wait(lock, [&] { return delivered; });
    lock.unlock();
    serve(fd, INT_MAX);  // until the client leaves
    close(fd);
  });

  Received received;
  EventConsumer *consumer = consumer_of_every(&received);
  EventProducer *producer = event_producer_new("unix client test");
  EventDeclaration *declaration = event_declaration_new(0);
  const gint32 zero = 0;
  event_declaration_add_key_value(declaration, "k", &zero, EVENT_TYPE_INT);
  const guint id = event_producer_declare_and_notify(producer, declaration, nullptr, nullptr);
  event_declaration_free(declaration);
  ASSERT_NE(id, 0u);
  // The socket fills: the send that finds it full fails after its bound.
  int sent = 0;
  for (; sent < 1000000; ++sent) {
    ServiceEvent *event = event_producer_prepare_event(producer, id);
    const gboolean ok = event_producer_send_event(producer, event, nullptr);
    event_free(event);
    if (!ok) break;
  }
  ASSERT_LT(sent, 1000000);

  std::atomic<bool> returned{false};
  std::thread caller([&] {
    SubscribeExpression *every = subscribe_expression_new();
    event_consumer_subscribe(consumer, every, Received::deliver, &received);
    subscribe_expression_free(every);
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // into its write
  {
    std::lock_guard lock(mu);
    deliver = true;
  }
  cv.notify_all();
  bool while_waiting = false;
  received.await(7, [&] { while_waiting = !returned; });
  EXPECT_TRUE(while_waiting) << "the delivery waited for the call's frame to be written";
  {
    std::lock_guard lock(mu);
    delivered = true;
  }
  cv.notify_all();
  caller.join();
  event_producer_free(producer);
  event_consumer_free(consumer);
  daemon.join();
}

// A DELIVER whose value does not fit its key is left out; one whose insides
// run past its body ends the connection, as a daemon's loss does.
TEST(UnixClient, DropsADeliveryThatDoesNotHoldTogether) {
  ASSERT_GE(Listener::fd(), 0);
  std::atomic<bool> dropped{false};
  std::thread daemon([&dropped] {
    const int fd = accept_client();
    const guint32 subscription = await_subscription(fd);
    ASSERT_NE(subscription, 0u);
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
    // The end of the ids (the tuple's last byte) placed past the values.
    g_autoptr(GVariant) broken =
        g_variant_ref_sink(g_variant_new("(uv)", kDeliver, delivery(5, subscription, 3)));
    std::string body(static_cast<const char *>(g_variant_get_data(broken)),
                     g_variant_get_size(broken));
    body[body.size() - std::strlen("(uauuxxav)") - 2] = '\x7f';
    const guint32 le = GUINT32_TO_LE(static_cast<guint32>(body.size()));
    std::string out(reinterpret_cast<const char *>(&le), sizeof le);
    out += body;
    ASSERT_EQ(write(fd, out.data(), out.size()), static_cast<ssize_t>(out.size()));
    GVariant *payload = nullptr;
    while (read_frame(fd, &payload)) g_variant_unref(payload);  // until the client leaves
    dropped = true;
    close(fd);
  });

  Received received;
  EventConsumer *consumer = consumer_of_every(&received);
  for (int i = 0; i < 6000 && !dropped; ++i) g_usleep(10000);
  EXPECT_TRUE(dropped) << "the client kept the connection";
  {
    // The callbacks of frames read in one burst may still be on their way.
    std::unique_lock lock(received.mu);
    received.cv.wait_for(lock, std::chrono::seconds(5),
                         [&] { return received.values.size() >= 2; });
    EXPECT_EQ(received.values, (std::vector<gint32>{1, 2}));
  }
  event_consumer_free(consumer);
  daemon.join();
}

// The thread that read an event may run its callback while the other reads
// on; when that reading ends with the connection, the events it read still
// wait for the running callback to return.
struct Overlap {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, closed = false, reconnected = false, running = false, overlapped = false;
  std::vector<gint32> values;

  static void deliver(ServiceEvent *event, gpointer self) {
    auto *o = static_cast<Overlap *>(self);
    gint64 raw = 0;
    event_get_typed_value_at(event, 0, &raw);
    event_free(event);
    std::unique_lock lock(o->mu);
    o->values.push_back(static_cast<gint32>(raw));
    o->overlapped |= o->running;
    if (o->entered) return;
    o->entered = o->running = true;
    o->cv.notify_all();
    o->cv.wait_for(lock, std::chrono::seconds(10), [o] { return o->closed; });
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // for the loss to be read
    lock.lock();
    o->running = false;
  }
};

TEST(UnixClient, EventsReadBehindARunningCallbackWaitForItAcrossALoss) {
  ASSERT_GE(Listener::fd(), 0);
  Overlap o;
  std::thread daemon([&o] {
    int fd = accept_client();
    const guint32 subscription = await_subscription(fd);
    ASSERT_NE(subscription, 0u);
    write_frame(fd, kSchema, schema(5));
    write_frame(fd, kDeliver, delivery(5, subscription, 1));
    {
      std::unique_lock lock(o.mu);
      o.cv.wait_for(lock, std::chrono::seconds(10), [&o] { return o.entered; });
    }
    write_frame(fd, kDeliver, delivery(5, subscription, 2));
    close(fd);
    {
      std::lock_guard lock(o.mu);
      o.closed = true;
    }
    o.cv.notify_all();
    fd = accept_client();  // the reconnection
    {
      std::lock_guard lock(o.mu);
      o.reconnected = true;
    }
    o.cv.notify_all();
    serve(fd, INT_MAX);  // until the client leaves
    close(fd);
  });

  EventConsumer *consumer = event_consumer_new("unix client test");
  SubscribeExpression *every = subscribe_expression_new();
  ASSERT_NE(event_consumer_subscribe(consumer, every, Overlap::deliver, &o), 0u);
  subscribe_expression_free(every);
  {
    std::unique_lock lock(o.mu);
    EXPECT_TRUE(o.cv.wait_for(lock, std::chrono::seconds(10), [&o] { return o.reconnected; }));
  }
  EXPECT_TRUE(event_service_wait_idle(5 * G_USEC_PER_SEC));
  {
    std::lock_guard lock(o.mu);
    EXPECT_EQ(o.values, (std::vector<gint32>{1, 2}));
    EXPECT_FALSE(o.overlapped) << "a callback ran beside the running one";
  }
  event_consumer_free(consumer);
  daemon.join();
}

}  // namespace
