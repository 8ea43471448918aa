// Deliveries: what the core decides (events, state requests, what watches
// see) written to the clients it concerns.
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "daemon_private.h"

namespace wyd {

void Daemon::ensure_schema(Connection &c, const Declared &d) {
  if (!c.schemas_sent.insert(d.id).second) return;
  schema_holders_[d.id].insert(c.serial);
  // Who produced it, as this daemon knows the producer's connection, and
  // which of its declarations, with the keys telling its instances apart:
  // both outlive a restart of this daemon.
  std::vector<guint32> instance(d.instance_keys.begin(), d.instance_keys.end());
  auto local = local_declaration_.find(d.id);
  send(c, wire::kSchema,
       g_variant_new("(u@a(ayayuaay)@ayuu@au)", d.id, wire::keys(*d.schema),
                     wire::bytes(d.producer_name), d.producer_pid,
                     local == local_declaration_.end() ? 0u : local->second,
                     g_variant_new_fixed_array(G_VARIANT_TYPE_UINT32, instance.data(),
                                               instance.size(), sizeof(guint32))));
}

namespace {

// DELIVER frames of one event, written once per number of ids: frames with
// as many ids differ only in them.
class Deliveries {
 public:
  Deliveries(guint schema, const ServiceEvent &event, guint operation, std::string_view values)
      : schema_(schema), operation_(operation), event_(event), values_(values) {}

  const std::string &frame(const std::vector<guint> &ids) {
    auto it = std::find_if(built_.begin(), built_.end(),
                           [&](const Built &b) { return b.ids == ids.size(); });
    if (it != built_.end()) {
      std::memcpy(it->frame.data() + wire::deliver_ids_at, ids.data(), ids.size() * sizeof(guint));
      return it->frame;
    }
    built_.push_back(
        {ids.size(), wire::deliver_frame(schema_, ids.data(), ids.size(), operation_,
                                         event_.seconds, event_.microseconds, values_)});
    return built_.back().frame;
  }

 private:
  struct Built {
    std::size_t ids;
    std::string frame;
  };
  guint schema_;
  guint operation_;
  const ServiceEvent &event_;
  std::string_view values_;
  std::vector<Built> built_;
};

}  // namespace

// Each connection with matching subscriptions gets the event once, with the
// list of its subscriptions that match.
// received: the event's values as they came, checked, which go on unchanged.
void Daemon::send_batch(const Declared &d, const ServiceEvent &event, guint operation,
                        std::optional<std::string_view> received) {
  if (batch_.empty()) return;
  std::string own;
  if (!received) own = wire::values_bytes(event.values);
  const std::string_view values = received ? *received : own;
  // A frame has room for this many subscriptions beside the values.
  constexpr std::size_t kDeliverOverhead = 64;
  const std::size_t size = values.size() + kDeliverOverhead;
  const std::size_t room = size < wire::kMaxFrame ? (wire::kMaxFrame - size) / sizeof(guint) : 1;
  Deliveries deliveries(d.id, event, operation, values);
  std::vector<guint> part;
  for (auto &[owner, subs] : batch_) {
    Connection *c = connection(owner);
    if (!c || c->fd < 0 || c->cut || !receivable(*c, d)) continue;
    ensure_schema(*c, d);
    for (std::size_t at = 0; at < subs.size(); at += room) {
      const std::size_t n = std::min(room, subs.size() - at);
      part.assign(subs.begin() + static_cast<std::ptrdiff_t>(at),
                  subs.begin() + static_cast<std::ptrdiff_t>(at + n));
      c->out += deliveries.frame(n == subs.size() ? subs : part);
    }
    queued(*c);
  }
  batch_.clear();
}

void Daemon::request_state(const std::shared_ptr<const Declared> &d,
                           const std::shared_ptr<const Subscription> &s) {
  Connection *producer = connection(d->owner);
  if (!producer) return;
  // A subscription of the producer's own process is answered there, with
  // nothing coming back.
  guint own = s->owner == d->owner ? local_subscription_[s->id] : 0;
  guint request = new_request_id();
  if (!own) pending_state_[request] = {d->id, s->id};
  send(*producer, wire::kStateRequest,
       g_variant_new("(uuut)", request, local_declaration_[d->id], own, core_.taken(d->id)));
}

void Daemon::watch_declared(const Watch &w, const Declared &d) {
  Connection *c = connection(w.owner);
  if (!c) return;
  ensure_schema(*c, d);
  const Connection *producer = connection(d.owner);
  send(*c, wire::kWatchDeclared,
       g_variant_new("(uu@ayubu@av@ay)", local_watch_[w.id], d.id, wire::bytes(d.producer_name),
                     d.producer_pid, d.stateful, d.id, wire::values(d.values),
                     wire::bytes(producer ? producer->program_said : std::string())));
}

void Daemon::watch_replayed(const Watch &w) {
  // Held while producers are asked for states the daemon does not know.
  for (const auto &[id, read] : reads_)
    if (read.watch == w.id) return;
  Connection *c = connection(w.owner);
  if (c) send(*c, wire::kWatchReplayed, g_variant_new("(u)", local_watch_[w.id]));
}

void Daemon::watch_ended(const Watch &w, guint id, EventWatchEndReason reason) {
  Connection *c = connection(w.owner);
  if (c) send(*c, wire::kWatchEnded, g_variant_new("(uuu)", local_watch_[w.id], id, reason));
}

void Daemon::watch_event(const Watch &w, guint id, const ServiceEvent &event, guint) {
  Connection *c = connection(w.owner);
  if (!c) return;
  send(*c, wire::timed_frame(wire::kWatchEvent, local_watch_[w.id], id, event.seconds,
                             event.microseconds, wire::values_bytes(event.values)));
}

}  // namespace wyd
