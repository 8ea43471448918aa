// Send to delivery in one process: a producer (the benchmark's thread) hands
// six-key events to a consumer on another thread, which reads every key and
// releases the event.
//
//   wyevent       wy_event_handler_send_event of a stateful declaration; the
//                 subscriber's callback runs on the event service's thread.
//                 wyevent_1000_instances: a second source key names 1,000
//                 in turn, so that the declaration keeps 1,000 states.
//   gasyncqueue   the floor: a freshly built GHashTable of GValues pushed on
//                 a GAsyncQueue, popped, read and destroyed by a thread.
//   zmq_gvariant  ZeroMQ inproc PUB/SUB carrying the six keys as a
//                 serialized GVariant a{sv}; the element travels as its XML
//                 text, which the subscriber parses back into a tree, as the
//                 library itself does.
//
// "burst" sends 1000 events back to back and waits for the last delivery;
// "latency" sends one event at a time, and records the time from the start of
// building it to the consumer having read every key; p50_from_send_ns counts
// from the call that sends the built event instead (wy_event_handler_send_event,
// g_async_queue_push, or the GVariant's serialization and zmq_send).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zmq.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "malloc_counter.h"
#include "support.h"

#if !defined(WYEVENT_BENCH_MALLOC_COUNTER)
// Without the counter (sanitizer builds) the heap figures stay zero.
void bench::heap_counting(bool) noexcept {}
bench::HeapCounts bench::heap_counts() noexcept {
  return {};
}
#endif

namespace {

WYEventKeyValueSet *six_keys(gint32 n) {
  return bench::make_six_key_set(n, bench::sample_tree(), true);
}

struct Ours : bench::Pipeline {
  Ours() : Pipeline(six_keys, bench::read_six_key_set) {}
};

// The same, over 1,000 instances: the label becomes a source key too, naming
// one of 1,000 in turn (the subscription's filter is on the camera).
constexpr gint32 kInstances = 1000;
WYEventKeyValueSet *six_keys_of_many_sources(gint32 n) {
  WYEventKeyValueSet *set = six_keys(n);
  g_autofree gchar *label = g_strdup_printf("label %d", n % kInstances);
  wy_event_key_value_set_update_value(set, bench::kLabel, bench::kNameSpace, label,
                                      WY_VALUE_TYPE_STRING, nullptr);
  wy_event_key_value_set_mark_as_source(set, bench::kLabel, bench::kNameSpace, nullptr);
  return set;
}

struct OursManyInstances : bench::Pipeline {
  OursManyInstances() : Pipeline(six_keys_of_many_sources, bench::read_six_key_set) {}
};

// ---------------------------------------------------------------------------

class Floor {
 public:
  Floor() : queue_(g_async_queue_new()), consumer_([this] { consume(); }) {}
  ~Floor() {
    g_async_queue_push(queue_, &stop_);
    consumer_.join();
    g_async_queue_unref(queue_);
  }

  // Kept out of line, as ours are, so that callgrind counts them apart.
  [[gnu::noinline]] void produce(gint32 n) {
    GHashTable *table = bench::make_six_key_table(n, bench::sample_tree());
    progress.hand_off();
    g_async_queue_push(queue_, table);
  }

  bench::Progress progress;

 private:
  [[gnu::noinline]] void consume() {
    for (;;) {
      gpointer item = g_async_queue_pop(queue_);
      if (item == &stop_) return;
      auto *table = static_cast<GHashTable *>(item);
      const std::uint64_t mix = bench::read_six_key_table(table);
      const std::int64_t read_at = bench::now_ns();
      g_hash_table_destroy(table);
      progress.record(mix, read_at);
    }
  }

  GAsyncQueue *queue_;
  int stop_ = 0;
  std::thread consumer_;
};

// ---------------------------------------------------------------------------

class Zmq {
 public:
  Zmq() : context_(zmq_ctx_new()) {
    const int unlimited = 0;
    publisher_ = zmq_socket(context_, ZMQ_PUB);
    zmq_setsockopt(publisher_, ZMQ_SNDHWM, &unlimited, sizeof unlimited);
    check(zmq_bind(publisher_, "inproc://wyevent-bench"));
    subscriber_ = zmq_socket(context_, ZMQ_SUB);
    zmq_setsockopt(subscriber_, ZMQ_RCVHWM, &unlimited, sizeof unlimited);
    check(zmq_connect(subscriber_, "inproc://wyevent-bench"));
    check(zmq_setsockopt(subscriber_, ZMQ_SUBSCRIBE, "", 0));
    join();
    consumer_ = std::thread([this] { consume(); });
  }
  ~Zmq() {
    zmq_send(publisher_, "", 0, 0);  // the empty message stops the consumer
    consumer_.join();
    zmq_close(subscriber_);
    zmq_close(publisher_);
    zmq_ctx_term(context_);
  }

  void produce(gint32 n) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    const auto &keys = bench::kQualifiedKeys;
    g_variant_builder_add(&builder, "{sv}", keys[0], g_variant_new_int32(n));
    g_variant_builder_add(&builder, "{sv}", keys[1], g_variant_new_boolean(n & 1));
    g_variant_builder_add(&builder, "{sv}", keys[2], g_variant_new_double(n * 0.5));
    g_variant_builder_add(&builder, "{sv}", keys[3], g_variant_new_string(bench::kSourceValue));
    g_variant_builder_add(&builder, "{sv}", keys[4], g_variant_new_string(bench::kLabelValue));
    g_variant_builder_add(
        &builder, "{sv}", keys[5],
        g_variant_new_take_string(wy_event_element_item_to_string(bench::sample_tree())));
    progress.hand_off();  // serializing is part of sending here
    GVariant *message = g_variant_ref_sink(g_variant_builder_end(&builder));
    if (zmq_send(publisher_, g_variant_get_data(message), g_variant_get_size(message), 0) < 0)
      std::abort();
    g_variant_unref(message);
  }

  bench::Progress progress;

 private:
  static void check(int rc) {
    if (rc != 0) {
      std::fprintf(stderr, "zmq: %s\n", zmq_strerror(zmq_errno()));
      std::exit(1);
    }
  }

  // A subscription takes effect some time after connecting: probe until one
  // arrives, then drain the rest.
  void join() {
    zmq_pollitem_t item = {subscriber_, 0, ZMQ_POLLIN, 0};
    for (;;) {
      zmq_send(publisher_, "p", 1, 0);
      if (zmq_poll(&item, 1, 10) > 0) break;
    }
    char byte;
    while (zmq_recv(subscriber_, &byte, 1, ZMQ_DONTWAIT) >= 0) {
    }
  }

  void consume() {
    zmq_msg_t message;
    zmq_msg_init(&message);
    for (;;) {
      if (zmq_msg_recv(&message, subscriber_, 0) < 0) continue;
      const size_t size = zmq_msg_size(&message);
      if (size == 0) break;
      if (size == 1) continue;  // a late probe
      GVariant *dict = g_variant_ref_sink(g_variant_new_from_data(
          G_VARIANT_TYPE_VARDICT, zmq_msg_data(&message), size, FALSE, nullptr, nullptr));
      const std::uint64_t mix = read(dict);
      const std::int64_t read_at = bench::now_ns();
      g_variant_unref(dict);
      progress.record(mix, read_at);
    }
    zmq_msg_close(&message);
  }

  static std::uint64_t read(GVariant *dict) {
    const auto &keys = bench::kQualifiedKeys;
    gint32 count = 0;
    gboolean active = FALSE;
    gdouble level = 0;
    gchar *source = nullptr, *label = nullptr, *xml = nullptr;
    if (!g_variant_lookup(dict, keys[0], "i", &count) ||
        !g_variant_lookup(dict, keys[1], "b", &active) ||
        !g_variant_lookup(dict, keys[2], "d", &level) ||
        !g_variant_lookup(dict, keys[3], "s", &source) ||
        !g_variant_lookup(dict, keys[4], "s", &label) ||
        !g_variant_lookup(dict, keys[5], "s", &xml))
      std::abort();
    WYEventElementItem *region = wy_event_element_item_parse_xml(xml);
    if (!region) std::abort();
    g_free(xml);
    return bench::mix_and_release(count, active, level, source, label, region);
  }

  void *context_;
  void *publisher_ = nullptr;
  void *subscriber_ = nullptr;
  std::thread consumer_;
};

// ---------------------------------------------------------------------------

template <class World>
void Burst(benchmark::State &state) {
  World world;
  bench::run_bursts(state, world);
}

template <class World>
void Latency(benchmark::State &state) {
  World world;
  gint32 n = 0;
  std::uint64_t sent = 0;
  std::vector<std::int64_t> samples, from_hand_off;
  samples.reserve(1 << 16);
  from_hand_off.reserve(1 << 16);
  for (auto _ : state) {
    world.progress.started.store(bench::now_ns(), std::memory_order_relaxed);
    world.produce(++n);
    bench::wait_for(world.progress.delivered, ++sent);
    samples.push_back(world.progress.latency.load(std::memory_order_relaxed));
    from_hand_off.push_back(world.progress.latency_from_hand_off.load(std::memory_order_relaxed));
  }
  const bench::Percentiles p = bench::percentiles(samples);
  state.counters["p50_ns"] = p.p50;
  state.counters["p99_ns"] = p.p99;
  state.counters["p50_from_send_ns"] = bench::percentiles(from_hand_off).p50;
}

std::int64_t resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Heap and resident memory over a long run of our send to delivery, in bursts.
// WYEVENT_BENCH_EVENTS sets the number of events (1,000,000 by default).
void Memory(benchmark::State &state) {
  const char *env = std::getenv("WYEVENT_BENCH_EVENTS");
  const std::uint64_t events = env ? std::strtoull(env, nullptr, 10) : 1000000;
  Ours world;
  gint32 n = 0;
  std::uint64_t sent = 0;
  auto run = [&](std::uint64_t count) {
    for (std::uint64_t done = 0; done < count; done += bench::kBurst)
      bench::send_burst(world, n, sent);
  };
  for (auto _ : state) {
    run(20000);  // warm: tables, caches and slabs reach their working size
    bench::heap_counting(true);
    const bench::HeapCounts before = bench::heap_counts();
    const std::int64_t rss_before = resident_kib();
    run(events);
    const bench::HeapCounts after = bench::heap_counts();
    bench::heap_counting(false);
    const std::int64_t rss_after = resident_kib();

    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    const double count = static_cast<double>(events);
    state.counters["allocs_per_event"] =
        static_cast<double>(after.allocations - before.allocations) / count;
    auto stage = [&](bench::HeapStage s) {
      return static_cast<double>(after.by_stage[s] - before.by_stage[s]) / count;
    };
    state.counters["library_allocs_per_event"] =
        stage(bench::kLibrary) + stage(bench::kEventCopy) + stage(bench::kSend);
    state.counters["allocs_event_copy"] = stage(bench::kEventCopy);
    state.counters["allocs_send"] = stage(bench::kSend);
    state.counters["allocs_rest"] = stage(bench::kLibrary);
    state.counters["allocs_application"] = stage(bench::kApplication);
    state.counters["frees_per_event"] = static_cast<double>(after.frees - before.frees) / count;
    state.counters["bytes_per_event"] =
        static_cast<double>(after.allocated_bytes - before.allocated_bytes) / count;
    state.counters["live_growth_bytes"] = static_cast<double>(after.live_bytes - before.live_bytes);
    state.counters["live_growth_blocks"] =
        static_cast<double>(after.allocations - before.allocations) -
        static_cast<double>(after.frees - before.frees);
    state.counters["rss_growth_kib"] = static_cast<double>(rss_after - rss_before);
    state.counters["peak_rss_kib"] = static_cast<double>(usage.ru_maxrss);
    state.counters["events"] = count;
  }
}

BENCHMARK(Burst<Ours>)->Name("delivery/burst/wyevent")->UseRealTime();
BENCHMARK(Burst<OursManyInstances>)->Name("delivery/burst/wyevent_1000_instances")->UseRealTime();
BENCHMARK(Burst<Floor>)->Name("delivery/burst/gasyncqueue")->UseRealTime();
BENCHMARK(Burst<Zmq>)->Name("delivery/burst/zmq_gvariant")->UseRealTime();
BENCHMARK(Latency<Ours>)->Name("delivery/latency/wyevent")->UseRealTime();
BENCHMARK(Latency<Floor>)->Name("delivery/latency/gasyncqueue")->UseRealTime();
BENCHMARK(Latency<Zmq>)->Name("delivery/latency/zmq_gvariant")->UseRealTime();
BENCHMARK(Memory)
    ->Name("memory/wyevent")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
