// wyeventd against hostile and careless clients: quotas, the namespace
// policy, deadlines, ids of others, state answers of others, descriptors
// running out, oversized deliveries and a run of random frames; and what it
// tells consumers of a schema that ended. Each case starts a daemon of its
// own and speaks the protocol over raw sockets.
#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "event_service_control.h"
#include "processes.h"
#include "wire.h"

namespace w = evs::wire;

namespace {

// A state answer's instances: the one given.
GVariant *one_instance(GVariant *values) {
  return g_variant_new_array(G_VARIANT_TYPE("av"), &values, 1);
}

// A sanitizer build: the daemon too runs with the sanitizer's allocator,
// which keeps what is freed.
bool sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#endif
#endif
  return false;
}

// Under valgrind and the sanitizers every process is many times slower:
// the drills that open thousands of connections are scaled down there.
bool slow_build() {
  return sanitized() || wytest::running_on_valgrind();
}

struct Frame {
  guint32 kind = 0;  // 0: the connection closed
  GVariant *body = nullptr;
  Frame() = default;
  Frame(guint32 k, GVariant *b) : kind(k), body(b) {}
  Frame(Frame &&o) noexcept : kind(o.kind), body(std::exchange(o.body, nullptr)) {}
  Frame &operator=(Frame &&o) noexcept {
    std::swap(kind, o.kind);
    std::swap(body, o.body);
    return *this;
  }
  ~Frame() {
    if (body) g_variant_unref(body);
  }
};

// One raw client connection.
class Peer {
 public:
  explicit Peer(const std::string &path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;

  bool connected() const { return fd_ >= 0; }

  bool write_raw(std::string_view data) {
    std::size_t at = 0;
    while (at < data.size()) {
      ssize_t n = ::send(fd_, data.data() + at, data.size() - at, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool send(guint32 kind, GVariant *body) { return write_raw(w::frame(kind, body)); }

  // The next frame within timeout_ms; kind 0 when closed or none came.
  Frame read(int timeout_ms = 10000) {
    for (;;) {
      if (in_.size() >= w::kHeader) {
        guint32 le;
        std::memcpy(&le, in_.data(), sizeof le);
        const std::size_t size = GUINT32_FROM_LE(le);
        EXPECT_LE(size, w::kMaxFrame);
        if (in_.size() >= w::kHeader + size) {
          GVariant *body = nullptr;
          std::string why;
          guint32 kind = w::parse(reinterpret_cast<const guint8 *>(in_.data() + w::kHeader), size,
                                  &body, &why);
          EXPECT_NE(kind, 0u) << why;
          in_.erase(0, w::kHeader + size);
          return Frame(kind, body);
        }
      }
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) != 1) return {};
      char buf[65536];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return {};
      in_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Frames up to the first of kind (returned); kind 0 when none came.
  Frame until(guint32 kind, std::vector<Frame> *before = nullptr, int timeout_ms = 10000) {
    for (;;) {
      Frame f = read(timeout_ms);
      if (!f.kind || f.kind == kind) return f;
      if (before) before->push_back(std::move(f));
    }
  }

  // HELLO and WELCOME; the refusal's text when not accepted.
  std::optional<std::string> hello(std::string_view program = "adversary") {
    send(w::kHello, g_variant_new("(uu@ay)", w::kVersion, 1u, w::bytes(program)));
    Frame f = until(w::kWelcome);
    if (!f.kind) return "closed";
    guint32 version;
    gboolean accepted;
    g_autoptr(GVariant) why = nullptr;
    g_variant_get(f.body, "(ub@ay)", &version, &accepted, &why);
    if (accepted) return std::nullopt;
    return w::text_of(why);
  }

  // Whether the daemon still answers, after every frame sent before.
  bool ping(std::vector<Frame> *before = nullptr) {
    const guint32 request = ++request_;
    if (!send(w::kPing, g_variant_new("(u)", request))) return false;
    for (;;) {
      Frame f = until(w::kReply, before);
      if (!f.kind) return false;
      guint32 r;
      g_variant_get_child(f.body, 0, "u", &r);
      if (r == request) return true;
      if (before) before->push_back(std::move(f));  // another request's
    }
  }

  // Has the connection been closed by the daemon (within timeout_ms)?
  bool closed(int timeout_ms = 10000) {
    for (;;) {
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) != 1) return false;
      char buf[65536];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return true;
    }
  }

  bool declare(guint32 id, const std::vector<std::pair<std::string, std::string>> &keys,
               bool stateful = false) {
    evs::Schema schema;
    std::vector<evs::Value> values;
    for (const auto &[name, ns] : keys) {
      evs::KeySpec k;
      k.set_name(name.c_str());
      k.set_name_space(ns.c_str());
      k.type = EVENT_TYPE_INT;
      schema.keys.push_back(k);
      values.emplace_back(gint32(1));
    }
    return send(w::kDeclare, g_variant_new("(uu@ayb@a(ayayuaay)@av@au)", id, 1u, w::bytes("p"),
                                           stateful, w::keys(schema), w::values(values),
                                           g_variant_new_fixed_array(G_VARIANT_TYPE_UINT32, nullptr,
                                                                     0, sizeof(guint32))));
  }
  bool send_event(guint32 id, std::size_t keys, gint32 value = 1) {
    return send(w::kSend, g_variant_new("(uxx@av)", id, gint64{0}, gint64{0},
                                        w::values(std::vector<evs::Value>(keys, value))));
  }
  bool subscribe(guint32 id, const std::vector<SubscribeExpression::Entry> &entries) {
    return send(w::kSubscribe, g_variant_new("(uu@a(aymaymay))", id, 0u, w::entries(entries)));
  }

 private:
  int fd_ = -1;
  std::string in_;
  guint32 request_ = 0;
};

SubscribeExpression::Entry entry(std::string key, std::optional<std::string> ns = std::nullopt,
                                 std::optional<std::string> text = std::nullopt) {
  return {std::move(key), std::move(ns), std::move(text)};
}

// A wyeventd of the case's own, its log collected.
class Daemon {
 public:
  explicit Daemon(std::vector<std::string> args, rlim_t max_fds = 0)
      : dir_("wyeventd-adversary-XXXXXX"), socket_(dir_.file("run/socket")) {
    // The descriptor limit is set by a shell that then becomes the daemon:
    // under valgrind a child's setrlimit never reaches the program it runs.
    std::vector<std::string> wrap;
    if (max_fds)
      wrap = {"/bin/sh", "-c", "ulimit -n " + std::to_string(max_fds) + " && exec \"$0\" \"$@\""};
    wytest::Launch launch;
    launch.env = {"G_MESSAGES_DEBUG=wyeventd"};
    ready_ = process_.start(WYEVENT_BINARY_DIR "/daemon/wyeventd", socket_, dir_.file("log"), args,
                            launch, wrap);
  }

  bool ready() const { return ready_; }
  const std::string &socket() const { return socket_; }
  std::string log() const { return process_.log(); }
  // How often text appears in the log.
  std::size_t logged(const std::string &text) {
    const std::string l = log();
    std::size_t n = 0;
    for (std::size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) ++n;
    return n;
  }
  // Waits (at most 10 s) for text to be logged; how often it was then.
  std::size_t awaited(const std::string &text) {
    for (int i = 0; i < 1000 && !logged(text); ++i) g_usleep(10 * 1000);
    return logged(text);
  }
  long rss_kib() const { return proc_field("/status", "VmRSS:"); }
  // User and system CPU time so far, in clock ticks.
  long cpu_ticks() const {
    std::ifstream f("/proc/" + std::to_string(process_.pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;
    long user = 0, system = 0;
    fields >> user >> system;
    return user + system;
  }

  // The daemon's status: clients, declarations, subscriptions, refusals.
  std::array<guint64, 4> status() {
    Peer p(socket_);
    if (p.hello()) return {};
    p.send(w::kStatus, g_variant_new("(u)", 7u));
    Frame f = p.until(w::kStatusIs);
    if (!f.kind) return {};
    guint32 request, clients, declarations, subscriptions;
    guint64 events, drops, refusals;
    g_variant_get(f.body, "(uuuuttt)", &request, &clients, &declarations, &subscriptions, &events,
                  &drops, &refusals);
    return {clients - 1, declarations, subscriptions, refusals};  // this one not counted
  }

 private:
  long proc_field(const char *file, const char *name) const {
    std::ifstream f("/proc/" + std::to_string(process_.pid()) + file);
    std::string line;
    while (std::getline(f, line))
      if (line.starts_with(name)) return std::atol(line.c_str() + std::strlen(name));
    return -1;
  }

  wytest::TempDir dir_;  // removed after the daemon ends
  std::string socket_;
  wytest::Daemon process_;
  bool ready_ = false;
};

// The text of the refusal that comes (before a ping's answer), or nothing.
std::optional<std::string> refusal(Peer &p, guint32 kind, guint32 id) {
  std::vector<Frame> before;
  EXPECT_TRUE(p.ping(&before));
  for (const Frame &f : before) {
    guint32 k = 0, i = 0;
    gboolean ok = FALSE;
    g_autoptr(GVariant) why = nullptr;
    if (f.kind == w::kRefused) {
      g_variant_get(f.body, "(uu@ay)", &k, &i, &why);
    } else if (f.kind == w::kReply && kind == w::kWatch) {  // a watch's request is 1000 + id
      g_variant_get(f.body, "(ub@ay)", &i, &ok, &why);
      k = w::kWatch;
      i -= 1000;
    }
    if (k == kind && i == id && !ok) return w::text_of(why);
  }
  return std::nullopt;
}

struct QuotaCase {
  const char *name;
  std::vector<std::string> options;
  guint32 kind;  // of the frame refused
  std::size_t allowed;
  std::string reason;
};

// By name: gtest would print the bytes of the record, padding too.
void PrintTo(const QuotaCase &c, std::ostream *os) {
  *os << c.name;
}

class Quota : public ::testing::TestWithParam<QuotaCase> {};

// The frames beyond a quota are refused with its reason, the connection
// stays, the first refusal is logged once and every one is counted.
TEST_P(Quota, RefusedBeyondWithItsReasonLoggedOnceCounted) {
  const QuotaCase &c = GetParam();
  Daemon d(c.options);
  ASSERT_TRUE(d.ready()) << d.log();
  Peer p(d.socket());
  ASSERT_FALSE(p.hello());
  const std::string big(20000, 'k');
  for (guint32 id = 1; id <= c.allowed + 2; ++id) {
    SCOPED_TRACE(id);
    if (c.kind == w::kDeclare) {
      p.declare(id, {{big + std::to_string(id), ""}});
    } else if (c.kind == w::kSubscribe) {
      p.subscribe(id, {entry(std::string("k").append(std::to_string(id)))});
    } else {
      p.send(w::kWatch, g_variant_new("(uub@a(aymaymay)b)", 1000 + id, id, FALSE,
                                      w::entries({entry("k")}), FALSE));
    }
    std::optional<std::string> why = refusal(p, c.kind, id);
    EXPECT_EQ(why.has_value(), id > c.allowed);
    if (why) {
      EXPECT_NE(why->find(c.reason), std::string::npos) << *why;
    }
  }
  std::array<guint64, 4> s = d.status();
  EXPECT_EQ(s[3], 2u);
  EXPECT_EQ(d.awaited("further refusals of this client are not logged"), 1u) << d.log();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Quota,
    ::testing::Values(
        QuotaCase{"declarations",
                  {"--max-declarations", "3"},
                  w::kDeclare,
                  3,
                  "the client has 3 declarations, the most --max-declarations allows"},
        QuotaCase{"subscriptions",
                  {"--max-subscriptions", "3"},
                  w::kSubscribe,
                  3,
                  "the client has 3 subscriptions, the most --max-subscriptions allows"},
        QuotaCase{"watches",
                  {"--max-watches", "2"},
                  w::kWatch,
                  2,
                  "the client has 2 watches, the most --max-watches allows"},
        QuotaCase{"bytes of schemas",
                  {"--max-bytes", "50000"},
                  w::kDeclare,
                  2,
                  "bytes of schemas and filters; "}),
    [](const auto &info) {
      std::string n = info.param.name;
      for (char &ch : n)
        if (!g_ascii_isalnum(ch)) ch = '_';
      return n;
    });

// A filter has at most --max-filter-entries entries, none twice.
TEST(Filter, EntriesBoundedAndNotRepeated) {
  Daemon d({"--max-filter-entries", "4"});
  ASSERT_TRUE(d.ready()) << d.log();
  Peer p(d.socket());
  ASSERT_FALSE(p.hello());
  const struct {
    std::vector<SubscribeExpression::Entry> entries;
    const char *refused;  // nullptr: taken
  } kCases[] = {
      {{entry("a"), entry("b"), entry("c"), entry("d")}, nullptr},
      {{entry("a"), entry("b"), entry("c"), entry("d"), entry("e")},
       "5 filter entries, more than the 4 a filter may have"},
      {{entry("Port", "tns1"), entry("Port", "tns1")},
       "the filter entry for key \"Port\" is repeated"},
      {{entry("Port", "tns1", "1"), entry("Port", "tns1", "2")}, nullptr},
      {{entry("Port", "tns1"), entry("Port")}, nullptr},
  };
  guint32 id = 0;
  for (const auto &k : kCases) {
    SCOPED_TRACE(++id);
    p.subscribe(id, k.entries);
    std::optional<std::string> why = refusal(p, w::kSubscribe, id);
    ASSERT_EQ(why.has_value(), k.refused != nullptr);
    if (why) {
      EXPECT_EQ(*why, k.refused);
    }
  }
  // A watch's filter too, refused in its reply.
  p.send(w::kWatch, g_variant_new("(uub@a(aymaymay)b)", 99u, 1u, TRUE,
                                  w::entries({entry("a"), entry("a")}), FALSE));
  Frame r = p.until(w::kReply);
  ASSERT_TRUE(r.kind);
  gboolean ok = TRUE;
  g_variant_get_child(r.body, 1, "b", &ok);
  EXPECT_FALSE(ok);
}

// Through the library: a refused declaration or subscription fails the call,
// and a warning gives the daemon's reason.
TEST(Refusal, ReachesTheCaller) {
  Daemon d({"--max-declarations", "1", "--max-filter-entries", "1"});
  ASSERT_TRUE(d.ready()) << d.log();
  g_setenv("WYEVENT_SERVICE", ("unix:" + d.socket()).c_str(), TRUE);
  static std::vector<std::string> warnings;
  g_log_set_default_handler([](const gchar *, GLogLevelFlags, const gchar *message,
                               gpointer) { warnings.emplace_back(message); },
                            nullptr);
  EventProducer *producer = event_producer_new("adversary Producer");
  ASSERT_NE(producer, nullptr);
  EventDeclaration *declaration = event_declaration_new(0);
  const gint32 one = 1;
  event_declaration_add_key_value(declaration, "n", &one, EVENT_TYPE_INT);
  EXPECT_NE(event_producer_declare_and_notify(producer, declaration, nullptr, nullptr), 0u);
  EXPECT_EQ(event_producer_declare_and_notify(producer, declaration, nullptr, nullptr), 0u);
  event_declaration_free(declaration);
  EventConsumer *consumer = event_consumer_new("adversary Consumer");
  SubscribeExpression *e = subscribe_expression_new();
  subscribe_expression_add_key(e, "a");
  subscribe_expression_add_key(e, "b");
  EXPECT_EQ(event_consumer_subscribe(
                consumer, e, [](ServiceEvent *ev, gpointer) { event_free(ev); }, nullptr),
            0u);
  subscribe_expression_free(e);
  event_consumer_free(consumer);
  event_producer_free(producer);
  g_log_set_default_handler(g_log_default_handler, nullptr);
  std::string all;
  for (const std::string &m : warnings) all += m + "\n";
  EXPECT_NE(all.find("refused declaration 2: the client has 1 declarations, the most "
                     "--max-declarations allows"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("refused subscription 1: 2 filter entries, more than the 1"),
            std::string::npos)
      << all;
}

// Many connections of one uid: those beyond --max-connections are told why
// and let go, the daemon keeps answering, and once they leave new ones come.
TEST(Connections, TenThousandOfOneUid) {
  // Thousands of connections are slow under valgrind and the sanitizers: a
  // tenth there.
  const std::size_t n = slow_build() ? 1000 : 10000;
  constexpr std::size_t kKept = 256;
  Daemon d({"--max-connections", std::to_string(kKept + 1)});  // +1: the well-behaved one
  ASSERT_TRUE(d.ready()) << d.log();
  Peer honest(d.socket());
  ASSERT_FALSE(honest.hello());
  std::vector<std::unique_ptr<Peer>> crowd;
  std::size_t refused = 0;
  for (std::size_t i = 0; i < n; ++i) {
    auto p = std::make_unique<Peer>(d.socket());
    ASSERT_TRUE(p->connected()) << i;
    std::optional<std::string> why = p->hello();
    if (i < kKept) {
      ASSERT_FALSE(why) << i << ": " << *why;
      crowd.push_back(std::move(p));
      continue;
    }
    ASSERT_TRUE(why) << i;
    EXPECT_NE(why->find("the most --max-connections allows"), std::string::npos) << *why;
    ++refused;
  }
  EXPECT_TRUE(honest.ping());
  EXPECT_EQ(d.awaited("further connections of its uid"), 1u);
  crowd.clear();
  std::array<guint64, 4> s{};
  for (int i = 0; i < 500 && (s = d.status())[0] != 1; ++i) g_usleep(10 * 1000);
  EXPECT_EQ(s[0], 1u);       // the honest one
  EXPECT_GE(s[3], refused);  // and the status peers the crowd crossed
  Peer late(d.socket());
  EXPECT_FALSE(late.hello());
}

// A client that does not say HELLO in time, one that sends a frame a byte at
// a time, and unfinished frames beyond the uid's bytes are disconnected.
TEST(Deadlines, SlowlorisAndParkedFrames) {
  Daemon d({"--hello-timeout", "300", "--frame-timeout", "600", "--max-unfinished", "1048580"});
  ASSERT_TRUE(d.ready()) << d.log();
  Peer silent(d.socket());
  EXPECT_TRUE(silent.closed());
  EXPECT_EQ(d.awaited("no hello in time (HELLO within"), 1u) << d.log();

  Peer slow(d.socket());
  ASSERT_FALSE(slow.hello());
  const std::string ping = w::frame(w::kPing, g_variant_new("(u)", 5u));
  bool closed = false;
  for (char ch : ping) {
    if (!slow.write_raw(std::string_view(&ch, 1)) || slow.closed(200)) {
      closed = true;
      break;
    }
  }
  EXPECT_TRUE(closed || slow.closed());
  EXPECT_EQ(d.awaited("a frame unfinished in time (HELLO within"), 1u) << d.log();

  // Two parked halves of 1 MiB frames are more than the uid may hold.
  Peer a(d.socket()), b(d.socket()), honest(d.socket());
  ASSERT_FALSE(a.hello());
  ASSERT_FALSE(b.hello());
  ASSERT_FALSE(honest.hello());
  std::string half(4 + 600000, 'x');
  const guint32 le = GUINT32_TO_LE(guint32(1 << 20));
  std::memcpy(half.data(), &le, sizeof le);
  a.write_raw(half);
  g_usleep(200 * 1000);  // read whole before b's
  EXPECT_TRUE(honest.ping());
  b.write_raw(half);
  EXPECT_TRUE(b.closed());
  EXPECT_EQ(d.awaited("bytes of unfinished frames"), 1u) << d.log();
  EXPECT_TRUE(honest.ping());
}

// Ids are each client's own: another's undeclare, unsubscribe, send or
// unwatch of the same numbers touches nothing of the first.
TEST(Ids, OtherClientsIdsAreNotReachable) {
  Daemon d({});
  ASSERT_TRUE(d.ready()) << d.log();
  Peer owner(d.socket()), other(d.socket());
  ASSERT_FALSE(owner.hello());
  ASSERT_FALSE(other.hello());
  owner.declare(1, {{"n", ""}});
  owner.subscribe(1, {entry("n")});
  ASSERT_TRUE(owner.ping());
  other.send(w::kUndeclare, g_variant_new("(uu)", 0u, 1u));
  other.send(w::kUnsubscribe, g_variant_new("(uu)", 0u, 1u));
  other.send(w::kUnwatch, g_variant_new("(u)", 1u));
  other.send_event(1, 1);
  ASSERT_TRUE(other.ping());
  std::array<guint64, 4> s = d.status();
  EXPECT_EQ(s[1], 1u);
  EXPECT_EQ(s[2], 1u);
  owner.send_event(1, 1);
  EXPECT_TRUE(owner.until(w::kDeliver).kind);
}

// A state answer counts only from the declaration's owner: another client
// naming the request (here even knowing it) changes nothing, and request ids
// do not follow one another.
TEST(StateAnswer, OnlyFromTheOwner) {
  Daemon d({});
  ASSERT_TRUE(d.ready()) << d.log();
  Peer producer(d.socket()), thief(d.socket()), late1(d.socket()), late2(d.socket());
  for (Peer *p : {&producer, &thief, &late1, &late2}) ASSERT_FALSE(p->hello());
  producer.declare(1, {{"n", ""}}, true);
  ASSERT_TRUE(producer.ping());
  std::vector<guint32> requests;
  for (Peer *late : {&late1, &late2}) {
    late->subscribe(1, {entry("n")});
    ASSERT_TRUE(late->ping());
    Frame f = producer.until(w::kStateRequest);
    ASSERT_TRUE(f.kind);
    guint32 request, declaration, own;
    guint64 taken;
    g_variant_get(f.body, "(uuut)", &request, &declaration, &own, &taken);
    requests.push_back(request);
  }
  EXPECT_NE(requests[1], requests[0] + 1);
  for (guint32 request : requests)
    thief.send(w::kStateAnswer, g_variant_new("(u@aav)", request,
                                              one_instance(w::values({evs::Value(gint32(666))}))));
  ASSERT_TRUE(thief.ping());
  for (guint32 request : requests)
    producer.send(w::kStateAnswer, g_variant_new("(u@aav)", request,
                                                 one_instance(w::values({evs::Value(gint32(7))}))));
  for (Peer *late : {&late1, &late2}) {
    Frame f = late->until(w::kDeliver);
    ASSERT_TRUE(f.kind);
    g_autoptr(GVariant) values = g_variant_get_child_value(f.body, 5);
    g_autoptr(GVariant) first = g_variant_get_child_value(values, 0);
    g_autoptr(GVariant) value = g_variant_get_variant(first);
    EXPECT_EQ(g_variant_get_int32(value), 7);
  }
}

// Out of descriptors the daemon turns new clients away with a word, logs it
// once, does not spin, and serves a new client once one has left.
TEST(Descriptors, ExhaustedThenServedAgain) {
  Daemon d({}, 40);
  ASSERT_TRUE(d.ready()) << d.log();
  std::vector<std::unique_ptr<Peer>> crowd;
  std::size_t turned_away = 0;
  for (int i = 0; i < 60; ++i) {
    auto p = std::make_unique<Peer>(d.socket());
    ASSERT_TRUE(p->connected());
    if (std::optional<std::string> why = p->hello()) {
      EXPECT_EQ(*why, "the daemon is out of file descriptors");
      ++turned_away;
    } else {
      crowd.push_back(std::move(p));
    }
  }
  EXPECT_GT(turned_away, 0u);
  // Idle with clients waiting to be accepted, it does not spin.
  Peer waiting(d.socket());
  const long before = d.cpu_ticks();
  g_usleep(G_USEC_PER_SEC / 2);
  const long used = d.cpu_ticks() - before;
  std::printf("%zu clients served, %zu turned away; %ld ms of CPU in the next 500 ms\n",
              crowd.size(), turned_away, used * 1000 / sysconf(_SC_CLK_TCK));
  EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 4);
  EXPECT_EQ(d.awaited("Out of file descriptors"), 1u) << d.log();
  crowd.pop_back();
  crowd.pop_back();
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {
    Peer p(d.socket());
    served = !p.hello() && p.ping();
    if (!served) g_usleep(10 * 1000);
  }
  EXPECT_TRUE(served);
}

// One event matching more subscriptions of a client than one DELIVER can
// list comes in several, each within the frame limit, each subscription once.
TEST(Deliver, SplitWithinTheFrameLimit) {
  const guint32 n = slow_build() ? 263000 : 300000;  // just over what one DELIVER lists
  Daemon d({"--max-subscriptions", "400000", "--max-bytes", "1000000000"});
  ASSERT_TRUE(d.ready()) << d.log();
  Peer consumer(d.socket()), producer(d.socket());
  ASSERT_FALSE(consumer.hello());
  ASSERT_FALSE(producer.hello());
  std::string frames;
  for (guint32 id = 1; id <= n; ++id) {
    GVariant *body = g_variant_new("(uu@a(aymaymay))", id, 0u, w::entries({entry("n")}));
    frames += w::frame(w::kSubscribe, body);
    if (frames.size() > (1 << 20)) {
      ASSERT_TRUE(consumer.write_raw(frames));
      frames.clear();
    }
  }
  ASSERT_TRUE(consumer.write_raw(frames));
  ASSERT_TRUE(consumer.ping());
  producer.declare(1, {{"n", ""}});
  producer.send_event(1, 1);
  std::vector<bool> seen(n + 1, false);
  guint32 got = 0;
  int delivers = 0;
  while (got < n) {
    Frame f = consumer.until(w::kDeliver);
    ASSERT_TRUE(f.kind) << got;
    ++delivers;
    g_autoptr(GVariant) subs = g_variant_get_child_value(f.body, 1);
    gsize count = 0;
    auto ids = static_cast<const guint32 *>(g_variant_get_fixed_array(subs, &count, 4));
    for (gsize i = 0; i < count; ++i) {
      ASSERT_LE(ids[i], n);
      EXPECT_FALSE(seen[ids[i]]);
      seen[ids[i]] = true;
    }
    got += static_cast<guint32>(count);
  }
  EXPECT_GE(delivers, 2);
}

// The namespace policy: declaring in a reserved namespace, subscribing to
// it, and receiving its events through a filter of any namespace.
TEST(Policy, ReservedNamespaces) {
  g_autofree gchar *dir = g_dir_make_tmp("wyeventd-policy-XXXXXX", nullptr);
  const std::string file = std::string(dir) + "/policy";
  ASSERT_TRUE(g_file_set_contents(file.c_str(),
                                  "[namespace reserved]\ndeclare-users=nobody\n"
                                  "[namespace tns1]\ndeclare-users=root\n"
                                  "subscribe-groups=nogroup\n[namespace open]\n",
                                  -1, nullptr));
  Daemon d({"--policy", file});
  ASSERT_TRUE(d.ready()) << d.log();
  Peer p(d.socket());
  ASSERT_FALSE(p.hello());
  p.declare(1, {{"Port", "reserved"}});
  std::optional<std::string> why = refusal(p, w::kDeclare, 1);
  ASSERT_TRUE(why);
  EXPECT_EQ(*why, "uid " + std::to_string(getuid()) +
                      " may not declare keys in namespace \"reserved\" (the daemon's policy)");
  for (guint32 id : {2u, 3u, 4u}) {
    p.declare(id, {{"Port", id == 2 ? "open" : id == 3 ? "" : "tns1"}});
    EXPECT_FALSE(refusal(p, w::kDeclare, id)) << id;
  }
  p.subscribe(1, {entry("Port", "tns1")});
  why = refusal(p, w::kSubscribe, 1);
  ASSERT_TRUE(why);
  EXPECT_NE(why->find("may not subscribe to namespace \"tns1\""), std::string::npos) << *why;
  EXPECT_EQ(d.awaited("Refused declaration 1 of client"), 1u) << d.log();
  // A filter of any namespace gets the open events, not those of tns1.
  p.subscribe(2, {entry("Port")});
  EXPECT_FALSE(refusal(p, w::kSubscribe, 2));
  p.send_event(4, 1);
  p.send_event(2, 1);
  std::vector<Frame> before;
  ASSERT_TRUE(p.ping(&before));
  int delivered = 0;
  for (const Frame &f : before) {
    if (f.kind != w::kDeliver) continue;
    ++delivered;
    guint32 schema;
    g_variant_get_child(f.body, 0, "u", &schema);
    EXPECT_NE(schema, 0u);
  }
  EXPECT_EQ(delivered, 1);
  std::filesystem::remove_all(dir);
}

// A name with a newline cannot forge a log line.
TEST(Log, PeerStringsEscaped) {
  Daemon d({});
  ASSERT_TRUE(d.ready()) << d.log();
  Peer p(d.socket());
  ASSERT_FALSE(p.hello("x\n(wyeventd:1): wyeventd-CRITICAL **: forged"));
  ASSERT_TRUE(p.ping());
  EXPECT_EQ(d.awaited("x\\x0a(wyeventd:1)"), 1u) << d.log();
  EXPECT_EQ(d.logged("\nwyeventd-CRITICAL"), 0u);
  EXPECT_EQ(d.logged("\n(wyeventd:1)"), 0u);
}

// A consumer that was sent a declaration's schema is told once that it ended,
// after the last frame naming it (the Deleted of its instance); a consumer
// never sent it is told nothing. Alike whether the producer undeclares or
// goes away.
TEST(SchemaEnded, OnceAfterTheLastFrameToThoseThatHadIt) {
  Daemon d({});
  ASSERT_TRUE(d.ready()) << d.log();
  for (const bool undeclared : {true, false}) {
    SCOPED_TRACE(undeclared ? "undeclared" : "producer gone");
    auto producer = std::make_unique<Peer>(d.socket());
    Peer seen(d.socket()), unseen(d.socket());
    for (Peer *p : {producer.get(), &seen, &unseen}) ASSERT_FALSE(p->hello());
    producer->declare(1, {{"n", ""}}, true);
    ASSERT_TRUE(producer->ping());
    seen.send(w::kSubscribe, g_variant_new("(uu@a(aymaymay))", 1u, guint32(EVENT_SUBSCRIBE_DELETED),
                                           w::entries({entry("n")})));
    unseen.subscribe(1, {entry("other")});
    ASSERT_TRUE(seen.ping());
    ASSERT_TRUE(unseen.ping());
    producer->send_event(1, 1);
    Frame schema = seen.until(w::kSchema);
    ASSERT_TRUE(schema.kind);
    guint32 id = 0;
    g_variant_get_child(schema.body, 0, "u", &id);
    ASSERT_TRUE(seen.until(w::kDeliver).kind);
    if (undeclared) {
      producer->send(w::kUndeclare, g_variant_new("(uu)", 9u, 1u));
      ASSERT_TRUE(producer->ping());
    } else {
      producer.reset();
    }
    std::vector<Frame> before;
    Frame ended = seen.until(w::kSchemaEnded, &before);
    ASSERT_TRUE(ended.kind);
    guint32 ended_id = 0;
    g_variant_get(ended.body, "(u)", &ended_id);
    EXPECT_EQ(ended_id, id);
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(before.back().kind, w::kDeliver);
    guint32 operation = 0;
    g_variant_get_child(before.back().body, 2, "u", &operation);
    EXPECT_EQ(operation, guint32(EVENT_OPERATION_DELETED));
    for (Peer *p : {&seen, &unseen}) {
      std::vector<Frame> later;
      ASSERT_TRUE(p->ping(&later));
      for (const Frame &f : later) EXPECT_NE(f.kind, w::kSchemaEnded) << "told again, or told";
    }
  }
}

// Random well-formed and broken frames from several clients: the daemon
// stays up and answers, and once they have left it holds about what it held
// before.
TEST(Fuzz, RandomFramesLeaveNothingBehind) {
  Daemon d({});
  ASSERT_TRUE(d.ready()) << d.log();
  {
    // Every kind of frame once, so that what GLib keeps for their types is
    // there before.
    Peer warm(d.socket());
    ASSERT_FALSE(warm.hello());
    warm.declare(1, {{"n", "ns"}}, true);
    warm.subscribe(1, {entry("n")});
    warm.send_event(1, 1);
    warm.send(w::kStateAnswer, g_variant_new("(u@aav)", 1u, one_instance(w::values({}))));
    warm.send(w::kUndeclare, g_variant_new("(uu)", 0u, 1u));
    warm.send(w::kUnsubscribe, g_variant_new("(uu)", 0u, 1u));
    ASSERT_TRUE(warm.ping());
  }
  g_usleep(100 * 1000);
  const long before = d.rss_kib();
  std::mt19937 random(20);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  auto name = [&] {
    std::string s(static_cast<std::size_t>(1 + pick(200)), 'a');
    for (char &ch : s) ch = static_cast<char>('a' + pick(26));
    return s;
  };
  const int rounds = slow_build() ? 3 : 12;
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::unique_ptr<Peer>> peers, parked;
    auto fresh = [&] {
      auto p = std::make_unique<Peer>(d.socket());
      p->hello();
      return p;
    };
    for (int i = 0; i < 8; ++i) peers.push_back(fresh());
    for (int i = 0; i < 3000; ++i) {
      std::unique_ptr<Peer> &slot = peers[static_cast<std::size_t>(pick(8))];
      Peer &p = *slot;
      const guint32 id = static_cast<guint32>(1 + pick(5000));
      bool ok = true;
      switch (pick(7)) {
        case 0: {
          std::vector<std::pair<std::string, std::string>> keys;
          for (int k = pick(40); k >= 0; --k) keys.emplace_back(name(), pick(2) ? "ns" : "");
          ok = p.declare(id, keys, pick(2));
          break;
        }
        case 1: {
          std::vector<SubscribeExpression::Entry> entries;
          for (int k = pick(70); k >= 0; --k)
            entries.push_back(
                entry(name(), pick(2) ? std::optional<std::string>("ns") : std::nullopt));
          ok = p.subscribe(id, entries);
          break;
        }
        case 2: ok = p.send_event(id, static_cast<std::size_t>(1 + pick(3))); break;
        case 3: ok = p.send(w::kUndeclare, g_variant_new("(uu)", 0u, id)); break;
        case 4:
          ok = p.send(w::kStateAnswer, g_variant_new("(u@aav)", id, one_instance(w::values({}))));
          break;
        case 5: {  // the start of a frame, left unfinished while the round lasts
          std::string junk(static_cast<std::size_t>(pick(60000)), 'z');
          const guint32 le = GUINT32_TO_LE(guint32(junk.size() + 100));
          p.write_raw(std::string(reinterpret_cast<const char *>(&le), 4) + junk);
          ok = false;
          parked.push_back(std::move(slot));
          if (parked.size() > 32) parked.erase(parked.begin());  // within --max-connections
          break;
        }
        default: ok = p.send(w::kUnsubscribe, g_variant_new("(uu)", 0u, id)); break;
      }
      if (!ok) slot = fresh();  // closed for a bad frame, or parked
    }
  }
  // Once the daemon has seen the last round leave, a new client is served.
  std::unique_ptr<Peer> after;
  for (int i = 0; i < 1000 && (!after || after->hello()); ++i) {
    if (after) g_usleep(10 * 1000);
    after = std::make_unique<Peer>(d.socket());
  }
  ASSERT_TRUE(after->ping());
  std::array<guint64, 4> s{};
  for (int i = 0; i < 500 && (s = d.status())[0] != 1; ++i) g_usleep(10 * 1000);
  EXPECT_EQ(s[0], 1u);
  EXPECT_EQ(s[1], 0u);
  EXPECT_EQ(s[2], 0u);
  // What was freed goes back to the system a moment after the last close.
  // (Under a sanitizer's allocator, which keeps what is freed, the figures are
  // only printed.)
  const long bound = sanitized() ? G_MAXLONG : before + before / 5 + 1024;
  long later = d.rss_kib();
  for (int i = 0; i < 300 && later >= bound; ++i) {
    g_usleep(10 * 1000);
    later = d.rss_kib();
  }
  std::printf("daemon RSS before %ld KiB, after the clients left %ld KiB\n", before, later);
  EXPECT_LT(later, bound);
}

}  // namespace
