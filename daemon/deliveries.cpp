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

// Where a DELIVER frame's subscription ids start: after the header, the
// kind, the variant's alignment to 8 and the schema id.
constexpr std::size_t kDeliverIds = wire::kHeader + 8 + 4;

// DELIVER frames of one event, serialised once per number of ids: frames
// with as many ids differ only in them, as fixed-size arrays lie in place.
class Deliveries {
 public:
  Deliveries(guint schema, const ServiceEvent &event, guint operation, GVariant *values)
      : schema_(schema), operation_(operation), event_(event), values_(values) {}

  const std::string &frame(const std::vector<guint> &ids) {
    const std::size_t n = ids.size() * sizeof(guint);
    auto it = std::find_if(built_.begin(), built_.end(),
                           [&](const Built &b) { return b.ids == ids.size(); });
    if (it != built_.end() && it->in_place) {
      std::memcpy(it->frame.data() + kDeliverIds, ids.data(), n);
      return it->frame;
    }
    std::string frame = wire::frame(
        wire::kDeliver, g_variant_new("(u@auuxx@av)", schema_,
                                      g_variant_new_fixed_array(G_VARIANT_TYPE_UINT32, ids.data(),
                                                                ids.size(), sizeof(guint)),
                                      operation_, static_cast<gint64>(event_.seconds),
                                      static_cast<gint64>(event_.microseconds), values_));
    // Should the layout ever differ, each frame is serialised on its own.
    const bool in_place = frame.size() >= kDeliverIds + n &&
                          std::memcmp(frame.data() + kDeliverIds, ids.data(), n) == 0;
    if (it == built_.end()) it = built_.insert(built_.end(), Built{ids.size(), {}, in_place});
    it->frame = std::move(frame);
    return it->frame;
  }

 private:
  struct Built {
    std::size_t ids;
    std::string frame;
    bool in_place;
  };
  guint schema_;
  guint operation_;
  const ServiceEvent &event_;
  GVariant *values_;
  std::vector<Built> built_;
};

}  // namespace

// Each connection with matching subscriptions gets the event once, with the
// list of its subscriptions that match.
// received: the event's values as they came, checked, which go on unchanged.
void Daemon::send_batch(const Declared &d, const ServiceEvent &event, guint operation,
                        GVariant *received) {
  if (batch_.empty()) return;
  g_autoptr(GVariant) values =
      received ? g_variant_ref(received) : g_variant_ref_sink(wire::values(event.values));
  // A frame has room for this many subscriptions beside the values.
  constexpr std::size_t kDeliverOverhead = 64;
  const std::size_t size = g_variant_get_size(values) + kDeliverOverhead;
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
  send(*c, wire::kWatchDeclared,
       g_variant_new("(uu@ayubu@av)", local_watch_[w.id], d.id, wire::bytes(d.producer_name),
                     d.producer_pid, d.stateful, d.id, wire::values(d.values)));
}

void Daemon::watch_ended(const Watch &w, guint id, EventWatchEndReason reason) {
  Connection *c = connection(w.owner);
  if (c) send(*c, wire::kWatchEnded, g_variant_new("(uuu)", local_watch_[w.id], id, reason));
}

void Daemon::watch_event(const Watch &w, guint id, const ServiceEvent &event, guint) {
  Connection *c = connection(w.owner);
  if (!c) return;
  send(*c, wire::kWatchEvent,
       g_variant_new("(uuxx@av)", local_watch_[w.id], id, static_cast<gint64>(event.seconds),
                     static_cast<gint64>(event.microseconds), wire::values(event.values)));
}

}  // namespace wyd
