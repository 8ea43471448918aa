// What one client, and all clients of one uid, may hold in wyeventd, and the
// checks that keep a hostile or careless peer from taking the daemon for
// itself (docs/daemon.md, wyeventd(8)). Never installed.
#pragma once

#include <glib.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "service_private.h"

namespace wyd {

struct Limits {
  std::size_t connections_per_uid = 256;
  std::size_t declarations_per_client = 4096;
  std::size_t subscriptions_per_client = 4096;
  std::size_t watches_per_client = 64;
  std::size_t entries_per_filter = 64;
  std::size_t bytes_per_uid = 16 << 20;       // schemas and filters held
  std::size_t unfinished_per_uid = 16 << 20;  // bytes of frames still arriving
  gint64 hello_us = 2 * G_USEC_PER_SEC;       // from connecting to HELLO
  gint64 frame_us = 10 * G_USEC_PER_SEC;      // from a frame's first byte to its last
};

// What the clients of one uid hold together.
struct Held {
  std::size_t connections = 0;
  std::size_t bytes = 0;       // schemas and filters
  std::size_t unfinished = 0;  // of frames still arriving
  bool told = false;           // a refused connection was logged
};

class Ledger {
 public:
  Held &of(uid_t uid) { return held_[uid]; }
  const Held *find(uid_t uid) const {
    auto it = held_.find(uid);
    return it == held_.end() ? nullptr : &it->second;
  }
  // Forgets a uid that holds nothing any more.
  void settle(uid_t uid);

 private:
  std::unordered_map<uid_t, Held> held_;
};

// Roughly what the daemon keeps for a schema or a filter: its bytes and a
// record for each key or entry.
std::size_t cost(const evs::Schema &schema);
std::size_t cost(const std::vector<evs::Value> &values);
std::size_t cost(const std::vector<SubscribeExpression::Entry> &entries);

// Why a filter is refused ("" when it is not): too many entries, or one
// entry twice.
std::string check_filter(const std::vector<SubscribeExpression::Entry> &entries,
                         std::size_t max_entries);

// Text from a peer as it may go into a log line: control characters,
// backslashes and bytes outside printable ASCII escaped, at most 256 bytes.
std::string printable(std::string_view text);

// A request id no peer can guess: random, never 0.
guint unguessable_id();

}  // namespace wyd
