// What the benchmark programs share: the six-key event they all move, in our
// key-value sets and in the yardsticks' containers, and small timing helpers.
#pragma once

#include <benchmark/benchmark.h>
#include <glib-object.h>
#include <wyevent.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <vector>

#include "malloc_counter.h"

namespace bench {

inline constexpr const gchar kNameSpace[] = "tns1";
inline constexpr const gchar kCount[] = "Count";    // int, data
inline constexpr const gchar kActive[] = "Active";  // bool, data
inline constexpr const gchar kLevel[] = "Level";    // double, data
inline constexpr const gchar kSource[] = "Source";  // string, source
inline constexpr const gchar kLabel[] = "Label";    // string, data
inline constexpr const gchar kRegion[] = "Region";  // element, data
inline constexpr const gchar kSourceValue[] = "camera";
inline constexpr const gchar kLabelValue[] = "Front door";

// The yardsticks' keys: namespace and key name in one string.
inline constexpr const gchar *kQualifiedKeys[6] = {"tns1:Count",  "tns1:Active", "tns1:Level",
                                                   "tns1:Source", "tns1:Label",  "tns1:Region"};

// A tree of exactly `nodes` nodes (at least 1): a root with attributes, groups
// of up to four leaves under it, each leaf with two attributes and a body.
WYEventElementItem *make_tree(int nodes);

// The 3-node tree that every program's six-key event carries, made once.
const WYEventElementItem *sample_tree();

// The six keys with values taken from `count`; with `tagged`, Source is
// marked as source and the other five as data, as a stateful declaration
// wants them.
WYEventKeyValueSet *make_six_key_set(gint32 count, const WYEventElementItem *tree, bool tagged);

// Reads every key back through the typed getters and releases what they hand
// out. The result mixes what was read, for benchmark::DoNotOptimize.
std::uint64_t read_six_key_set(const WYEventKeyValueSet *set);

// What a reader of the six values made of them, mixed for
// benchmark::DoNotOptimize; the strings and the tree it is handed are freed.
std::uint64_t mix_and_release(gint32 count, gboolean active, gdouble level, gchar *source,
                              gchar *label, WYEventElementItem *region);

// The same six values in a GHashTable of GValues that owns copies of its keys;
// the element value is a boxed copy of the tree.
GType tree_boxed_type();
GHashTable *make_six_key_table(gint32 count, const WYEventElementItem *tree);
// Reads every value as the getters hand them out: strings and the tree as
// copies, which are released again.
std::uint64_t read_six_key_table(GHashTable *table);

inline std::int64_t now_ns() noexcept {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Spins until counter reaches target.
void wait_for(const std::atomic<std::uint64_t> &counter, std::uint64_t target) noexcept;

struct Percentiles {
  double p50;
  double p99;
};
// Sorts samples.
Percentiles percentiles(std::vector<std::int64_t> &samples);

// What a producer shares with its consumer: deliveries so far, and for the
// event in flight when building it started, when it was handed to the
// sending call, and the latencies from both to the consumer's reading.
struct Progress {
  std::atomic<std::uint64_t> delivered{0};
  std::atomic<std::int64_t> started{0};
  std::atomic<std::int64_t> handed{0};
  std::atomic<std::int64_t> latency{0};
  std::atomic<std::int64_t> latency_from_hand_off{0};
  std::atomic<std::uint64_t> sink{0};  // what was read, so that no read is optimised away

  // On the producer, right before the call that sends the built event.
  void hand_off() noexcept { handed.store(now_ns(), std::memory_order_relaxed); }

  // On the consumer, once it has read every key at read_at.
  void record(std::uint64_t mix, std::int64_t read_at) noexcept {
    sink.fetch_add(mix, std::memory_order_relaxed);
    latency.store(read_at - started.load(std::memory_order_relaxed), std::memory_order_relaxed);
    latency_from_hand_off.store(read_at - handed.load(std::memory_order_relaxed),
                                std::memory_order_relaxed);
    delivered.fetch_add(1, std::memory_order_release);
  }
};

// Our send to delivery: one handler with a stateful declaration of the set
// that make(0) builds, a subscription on Source == "camera" that every event
// matches, and `unmatched` subscriptions on Source values no event has. The
// subscriber's callback reads the event with read and frees it.
class Pipeline {
 public:
  using Make = WYEventKeyValueSet *(*)(gint32 n);
  using Read = std::uint64_t (*)(const WYEventKeyValueSet *set);

  Pipeline(Make make, Read read, int unmatched = 0);
  ~Pipeline();
  Pipeline(const Pipeline &) = delete;
  Pipeline &operator=(const Pipeline &) = delete;

  // Builds the set make(n), wraps it in an event stamped now and sends it.
  void produce(gint32 n);

  Progress progress;

 private:
  static void on_event(guint subscription, WYEvent *event, gpointer self);

  Make make_;
  Read read_;
  WYEventHandler *handler_;
  guint declaration_ = 0;
};

// Sends bursts of kBurst events back to back, each burst waited for to its
// last delivery, and reports the throughput as events_per_s. World has
// produce(n) and a Progress named progress.
inline constexpr int kBurst = 1000;

// One burst; n numbers the events, sent counts them.
template <class World>
void send_burst(World &world, gint32 &n, std::uint64_t &sent) {
  for (int i = 0; i < kBurst; ++i) world.produce(++n);
  sent += kBurst;
  wait_for(world.progress.delivered, sent);
}

template <class World>
void run_bursts(benchmark::State &state, World &world) {
  gint32 n = 0;
  std::uint64_t sent = 0;
  for (auto _ : state) send_burst(world, n, sent);
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
}

// Declares the set on the handler and waits for the completion callback and
// for the service to go idle; 0 on failure.
guint declare_and_wait(WYEventHandler *handler, const WYEventKeyValueSet *set, bool stateless);
// Waits until the event service has no callback queued or running.
void wait_idle();

}  // namespace bench
