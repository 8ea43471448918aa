// What a client that held much leaves behind in wyeventd:
//   removal pause  a client with 1,000,000 subscriptions (239 bytes of filter
//                  each) disconnects; another client pings the daemon every
//                  millisecond meanwhile: the longest wait for an answer
//                  (goal: at most 50 ms);
//   RSS            four clients with 50,000 declarations each leave: the
//                  daemon's RSS then against its RSS before they came (goal:
//                  within 20%).
//   daemon_limits_bench [SUBSCRIPTIONS [DECLARATIONS]]
#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "processes.h"
#include "wire.h"

namespace w = evs::wire;

namespace {

// send may take only part of the data, so the loop goes on from the first unsent byte.
// MSG_NOSIGNAL turns a closed peer into a false result where SIGPIPE would otherwise be raised. A
// false return can come after part of the data has gone out.
bool write_all(int fd, const std::string &data) {
  std::size_t at = 0;
  while (at < data.size()) {
    ssize_t n = send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads frames until one of kind; its body (owned), or NULL when closed.
GVariant *until(int fd, std::string &in, guint32 kind) {
  for (;;) {
    while (in.size() >= w::kHeader) {
      guint32 le;
      std::memcpy(&le, in.data(), sizeof le);
      const std::size_t size = GUINT32_FROM_LE(le);
      // The length counts the body alone, so a frame is complete only at kHeader + size bytes;
      // until then the loop reads more.
      if (in.size() < w::kHeader + size) break;
      GVariant *body = nullptr;
      std::string why;
      guint32 k =
          w::parse(reinterpret_cast<const guint8 *>(in.data() + w::kHeader), size, &body, &why);
      in.erase(0, w::kHeader + size);
      if (k == kind) return body;
      if (body) g_variant_unref(body);
    }
    char buf[65536];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return nullptr;
    in.append(buf, static_cast<std::size_t>(n));
  }
}

struct Client {
  int fd = -1;
  std::string in;
  guint32 request = 0;

  explicit Client(const std::string &path) {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // Copying at most one byte less than the array leaves the last zero of the cleared address as
    // terminator.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return;
    write_all(fd,
              w::frame(w::kHello, g_variant_new("(uu@ay)", w::kVersion, 1u, w::bytes("bench"))));
    // The welcome is awaited before the constructor returns, so later requests follow a finished
    // handshake.
    if (GVariant *b = until(fd, in, w::kWelcome)) g_variant_unref(b);
  }
  // Closing the socket is how a client leaves, so the end of a Client's lifetime starts the
  // removal being measured.
  ~Client() { close(fd); }
  // Sends a fresh number and waits until a reply carries it; replies with other numbers are
  // skipped. The time this call takes is the latency the benchmarks record.
  bool ping() {
    const guint32 r = ++request;
    if (!write_all(fd, w::frame(w::kPing, g_variant_new("(u)", r)))) return false;
    for (;;) {
      GVariant *b = until(fd, in, w::kReply);
      if (!b) return false;
      guint32 got;
      g_variant_get_child(b, 0, "u", &got);
      g_variant_unref(b);
      if (got == r) return true;
    }
  }
  // Asks over this client's own connection, yet the count covers other clients too:
  // removal_pause_ms uses it to watch another client's subscriptions go. A closed connection also
  // gives 0.
  guint32 subscriptions() {
    write_all(fd, w::frame(w::kStatus, g_variant_new("(u)", 1u)));
    GVariant *b = until(fd, in, w::kStatusIs);
    guint32 n = 0;
    if (b) {
      g_variant_get_child(b, 3, "u", &n);
      g_variant_unref(b);
    }
    return n;
  }
};

struct Daemon {
  // Members are destroyed in reverse order, so dir must stay declared before process, and before
  // path, which is built from it.
  wytest::TempDir dir{"wyeventd-limits-bench-XXXXXX"};  // removed after the daemon ends
  std::string path = dir.file("socket");
  wytest::Daemon process;
  Daemon() {
    // Its messages only when asked for.
    const std::string log = g_getenv("G_MESSAGES_DEBUG") ? "" : "/dev/null";
    // The limits leave room for the default loads of 1,000,000 subscriptions and 200,000
    // declarations. Larger command line arguments need larger limits here. Without a daemon there
    // is nothing to measure, hence the abort.
    if (!process.start(WYEVENTD_FILE, path, log,
                       {"--max-subscriptions", "2000000", "--max-declarations", "1000000",
                        "--max-bytes", "4000000000", "--max-connections", "100"}))
      std::abort();
  }
  // Skips the six characters of "VmRSS:"; atol then passes the blanks and stops at the unit, so
  // "VmRSS:   5120 kB" gives 5120. Returns -1 if no such line is found.
  long rss_kib() const {
    std::ifstream f("/proc/" + std::to_string(process.pid()) + "/status");
    std::string line;
    while (std::getline(f, line))
      if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
    return -1;
  }
};

// Covers ids first to first + n - 1, joined into one string for a single write_all. The id ends
// each filter text, so no two filters are equal.
std::string filter_frames(guint32 first, guint32 n) {
  std::string out;
  const std::string text(200, 'v');
  for (guint32 id = first; id < first + n; ++id) {
    std::vector<SubscribeExpression::Entry> entries = {
        {"Port", std::string("tns1"), text + std::to_string(id)}};
    out += w::frame(w::kSubscribe, g_variant_new("(u@a(aymaymay))", id, w::entries(entries)));
  }
  return out;
}

// The longest wait for a ping while a client with n subscriptions leaves.
double removal_pause_ms(guint32 n) {
  Daemon d;
  Client honest(d.path);
  {
    Client big(d.path);
    // Goes in batches of 10000 to bound the string built at a time: 1,000,000 takes 100 batches,
    // the last starting at id 990001.
    for (guint32 at = 1; at <= n; at += 10000) write_all(big.fd, filter_frames(at, 10000));
    big.ping();
    std::printf("  %u subscriptions, filter frame %zu bytes, daemon RSS %ld KiB\n",
                honest.subscriptions(), filter_frames(1, 1).size(), d.rss_kib());
  }  // leaves
  const gint64 t0 = g_get_monotonic_time();
  gint64 longest = 0;
  // Removal goes on in the daemon after the socket is closed, so a count of zero marks its end.
  while (honest.subscriptions() > 0) {
    const gint64 a = g_get_monotonic_time();
    honest.ping();
    longest = std::max(longest, g_get_monotonic_time() - a);
    g_usleep(1000);
  }
  std::printf("  removed in %.0f ms\n", (g_get_monotonic_time() - t0) / 1000.0);
  // And while what was freed goes back to the system.
  gint64 trimming = 0;
  // Goes on pinging for one second; this maximum is printed but kept out of the returned pause.
  for (const gint64 end = g_get_monotonic_time() + G_USEC_PER_SEC; g_get_monotonic_time() < end;) {
    const gint64 a = g_get_monotonic_time();
    honest.ping();
    trimming = std::max(trimming, g_get_monotonic_time() - a);
    g_usleep(1000);
  }
  std::printf("  longest ping while the freed memory went back: %.1f ms\n", trimming / 1000.0);
  return longest / 1000.0;
}

std::string declare_frames(guint32 first, guint32 n) {
  std::string out;
  for (guint32 id = first; id < first + n; ++id) {
    evs::Schema schema;
    std::vector<evs::Value> values;
    // Keys and values are pushed in step. Id 7 declares Port7, State7 and Source7, each with the
    // integer 7.
    for (const char *name : {"Port", "State", "Source"}) {
      evs::KeySpec k;
      k.set_name((std::string(name) + std::to_string(id)).c_str());
      k.set_name_space("tns1");
      k.type = EVENT_TYPE_INT;
      k.tags = {"onvif-data"};
      schema.keys.push_back(k);
      values.emplace_back(gint32(id));
    }
    out += w::frame(w::kDeclare, g_variant_new("(uu@ayb@a(ayayuaay)@av)", id, 1u, w::bytes("b"),
                                               TRUE, w::keys(schema), w::values(values)));
  }
  return out;
}

// The longest wait for a ping while a client with n declarations leaves.
double declarations_pause_ms(guint32 n) {
  Daemon d;
  Client honest(d.path);
  // Held by pointer so that it can leave at a chosen moment while honest stays connected.
  auto big = std::make_unique<Client>(d.path);
  for (guint32 at = 1; at <= n; at += 10000) write_all(big->fd, declare_frames(at, 10000));
  big->ping();
  std::atomic<bool> done{false};
  gint64 longest = 0;
  // Pings run on their own thread so they are already under way when big closes. Until the join,
  // only this thread may use honest and longest.
  std::thread pinger([&] {
    while (!done) {
      const gint64 a = g_get_monotonic_time();
      honest.ping();
      longest = std::max(longest, g_get_monotonic_time() - a);
      g_usleep(1000);
    }
  });
  g_usleep(100 * 1000);
  big.reset();  // leaves
  g_usleep(2 * G_USEC_PER_SEC);
  done = true;
  // longest is a plain integer, safe to read only after the join. A ping still waiting when done
  // is set is finished and counted first.
  pinger.join();
  return longest / 1000.0;
}

void rss_after_declarations(guint32 each) {
  Daemon d;
  {
    // A small client comes and goes first, so that memory the daemon takes on first use is already
    // in the figure read before the load.
    Client warm(d.path);
    write_all(warm.fd, declare_frames(1, 10));
    warm.ping();
  }
  g_usleep(500 * 1000);
  const long before = d.rss_kib();
  long during = 0;
  {
    // Client has a destructor that closes fd and no move of its own, so a vector of plain Clients
    // would copy them on growth and close descriptors still in use.
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 4; ++i) {
      clients.push_back(std::make_unique<Client>(d.path));
      for (guint32 at = 1; at <= each; at += 10000)
        write_all(clients.back()->fd, declare_frames(at, 10000));
      clients.back()->ping();
    }
    during = d.rss_kib();
  }
  long after = 0;
  // Waits three seconds in all; only the last reading counts.
  for (int i = 0; i < 30; ++i) {  // given back a moment after the last close
    g_usleep(100 * 1000);
    after = d.rss_kib();
  }
  // With 10000 KiB before and 11500 after, this prints +15.0% and "met", the bound being 12000.
  std::printf(
      "| RSS, 4 clients x %u declarations | before %ld KiB, with them %ld KiB, after %ld "
      "KiB | %+.1f%% | within 20%%: %s |\n",
      each, before, during, after, 100.0 * (after - before) / before,
      after <= before * 1.2 ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char **argv) {
  signal(SIGPIPE, SIG_IGN);
  const guint32 subscriptions = argc > 1 ? static_cast<guint32>(std::atol(argv[1])) : 1000000;
  const guint32 declarations = argc > 2 ? static_cast<guint32>(std::atol(argv[2])) : 50000;
  const double pause = removal_pause_ms(subscriptions);
  std::printf(
      "| removal pause, %u subscriptions | longest ping while removed %.1f ms | goal 50 ms: "
      "%s |\n",
      subscriptions, pause, pause <= 50 ? "met" : "NOT met");
  // One client holds here what four share in rss_after_declarations: 200,000 by default.
  const double declared = declarations_pause_ms(4 * declarations);
  std::printf("| removal pause, %u declarations | longest ping %.1f ms | goal 50 ms: %s |\n",
              4 * declarations, declared, declared <= 50 ? "met" : "NOT met");
  rss_after_declarations(declarations);
  // A missed goal shows only in the printed rows; the exit status stays 0.
  return 0;
}
