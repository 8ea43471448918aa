// The retained state the bridge keeps on the broker: one table of the
// service's live declarations and of the instances they publish, keyed by
// topic. Main thread only; nothing here talks to the service or the broker.
//
// Its input is the service's watch: declarations (with the state they
// declared), their ends, and their stateful events. Snapshots bracket a
// complete replay of the live declarations (at start and after the daemon
// came back): declarations from before that are not declared again are
// gone, and those that are keep what they had published.
#pragma once

#include <glib.h>

#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "discovery.h"
#include "mapping.h"

namespace wymqtt {

// One retained topic: what each live instance on it last published, the
// latest of which the broker is to hold, or a clear still to be published.
struct Retained {
  struct Share {
    guint64 owner;  // the declaration's serial in the table
    std::string payload;
    guint64 order;  // larger: more recent
  };
  std::vector<Share> shares;
  std::string payload;  // the latest share's
  bool clear = false;   // no share left: an empty retained message goes out
  bool dirty = false;   // queued to be published
};

class StateTable {
 public:
  explicit StateTable(std::string prefix, DiscoverySettings discovery = {})
      : root_(topic_root(prefix)), discovery_(std::move(discovery)) {}

  void declared(Declaration declaration);
  void ended(guint id);
  // One stateful event; matched is false when it did not pass the filter,
  // which takes the instance off its topic.
  void state(guint id, const ServiceEvent *event, bool matched);
  const Declaration *find(guint id) const;

  void begin_snapshot();
  void end_snapshot();
  // Whether a snapshot was ever completed and none is open: the table is then
  // the service's whole state.
  bool complete() const { return completed_ && !open_; }

  // The broker retains messages on these topics (under the prefix, and the
  // bridge's discovery configs): every one no live instance owns is cleared.
  void reconcile(const std::vector<std::string> &topics);
  // Every topic is published again (a new connection to the broker).
  void mark_all_dirty();

  // Topics to publish, oldest first; the flush pops them.
  std::deque<std::string> dirty;
  std::unordered_map<std::string, Retained> retained;

 private:
  struct Watched {
    Declaration declaration;
    guint64 serial = 0;
    std::string identity;
    std::unordered_set<std::string> topics;
  };

  void mark_dirty(const std::string &topic, Retained &r);
  void set_share(Watched &w, const std::string &topic, std::string payload);
  // An instance's state and its discovery configs.
  void set_state(Watched &w, const std::string &topic, std::string payload);
  void drop_state(Watched &w, const std::string &topic);
  void drop_share(Watched &w, const std::string &topic);
  void end(Watched &w);

  std::string root_;  // "PREFIX/onvif-ej/"
  DiscoverySettings discovery_;
  std::unordered_map<guint, Watched> declarations_;
  std::vector<Watched> previous_;  // from before the open snapshot
  guint64 serials_ = 0;
  guint64 order_ = 0;
  bool open_ = false;
  bool completed_ = false;
};

}  // namespace wymqtt
