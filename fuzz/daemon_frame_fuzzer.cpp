// Frames from clients into wyeventd.
//
// A daemon without a socket gets three connections: two of its own uid (so
// templates and watches are theirs) and one of another uid in a group the
// daemon allows (so they are not). The input is a run
// of chunks, each written to one of them; the daemon reads them as its main
// loop runs. Whatever the bytes, the daemon must neither crash nor read out
// of bounds nor leak, and what it writes back must be well-formed frames.
//
// Input layout, per chunk:
//   1 byte: bits 0-1 the connection (3: the first again), bit 2 raw (the
//     bytes go as they are; otherwise as one frame, its length prepended),
//     bit 3 close that connection after the chunk and open a new one;
//   2 bytes little-endian length, then that many bytes.
#include <errno.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "daemon.h"
#include "fuzz_support.h"
#include "wire.h"

namespace {

constexpr int kConnections = 3;
constexpr uid_t kOtherUid = 65534;

struct Peer {
  int fd = -1;  // the client's end
  std::string in;

  // Reads what the daemon wrote; every complete frame must parse.
  void drain() {
    std::array<char, 65536> buf;
    for (;;) {
      ssize_t n = read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      in.append(buf.data(), static_cast<std::size_t>(n));
    }
    std::size_t at = 0;
    while (in.size() - at >= evs::wire::kHeader) {
      guint32 le;
      std::memcpy(&le, in.data() + at, sizeof le);
      const std::size_t size = GUINT32_FROM_LE(le);
      FUZZ_CHECK(size <= evs::wire::kMaxFrame);
      if (in.size() - at - evs::wire::kHeader < size) break;
      GVariant *body = nullptr;
      std::string why;
      guint32 kind = evs::wire::parse(
          reinterpret_cast<const guint8 *>(in.data() + at + evs::wire::kHeader), size, &body, &why);
      FUZZ_CHECK(kind != 0);
      g_variant_unref(body);
      at += evs::wire::kHeader + size;
    }
    in.erase(0, at);
  }
};

void open_peer(wyd::Harness &daemon, Peer &peer, int index) {
  int fds[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0);
  peer.fd = fds[0];
  peer.in.clear();
  daemon.adopt(fds[1], index == 2 ? kOtherUid : getuid(), 1000 + index);
}

void run_loop() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

void write_all(Peer &peer, const std::string &data) {
  std::size_t at = 0;
  while (at < data.size()) {
    ssize_t n = write(peer.fd, data.data() + at, data.size() - at);
    if (n < 0 && errno == EAGAIN) {
      // The daemon reads as the loop runs; what it writes back is drained.
      run_loop();
      peer.drain();
      continue;
    }
    if (n <= 0) return;  // closed by the daemon
    at += static_cast<std::size_t>(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool quiet = [] {
    signal(SIGPIPE, SIG_IGN);
    // The daemon logs every bad frame; the fuzzer needs none of it.
    g_log_set_handler(
        "wyeventd", static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK),
        [](const gchar *, GLogLevelFlags, const gchar *, gpointer) {}, nullptr);
    return true;
  }();
  (void)quiet;
  wyd::Options options;
  options.max_buffer = 65536;
  options.allow_group = getgid();  // the other uid gets in, as a member of an allowed group
  std::array<Peer, kConnections> peers;
  {
    wyd::Harness daemon(options);
    for (int i = 0; i < kConnections; ++i) open_peer(daemon, peers[i], i);
    std::size_t at = 0;
    while (size - at >= 3) {
      const uint8_t flags = data[at];
      const std::size_t length = data[at + 1] | (std::size_t{data[at + 2]} << 8);
      at += 3;
      const std::size_t n = std::min(length, size - at);
      std::string chunk(reinterpret_cast<const char *>(data + at), n);
      at += n;
      Peer &peer = peers[(flags & 3) % kConnections];
      if (!(flags & 4)) {
        guint32 le = GUINT32_TO_LE(static_cast<guint32>(n));
        chunk.insert(0, reinterpret_cast<const char *>(&le), sizeof le);
      }
      write_all(peer, chunk);
      run_loop();
      peer.drain();
      if (flags & 8) {
        ::close(peer.fd);
        run_loop();
        open_peer(daemon, peer, (flags & 3) % kConnections);
      }
    }
    run_loop();
    for (Peer &p : peers) p.drain();
  }
  for (Peer &p : peers) ::close(p.fd);
  run_loop();
  return 0;
}
