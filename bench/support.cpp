/*
 * Builds and reads the same six values as a WYEventKeyValueSet and as a GHashTable of GValues, and
 * drives events through a handler to a subscriber. Both readers end in mix_and_release, so the two
 * containers are compared on the same work. Pipeline declares and subscribes in its constructor;
 * after that produce sends, and on_event reads, frees and records each delivery in progress, whose
 * delivered counter wait_for can watch. Setup failures end the process through die.
 */
#include "support.h"

#include <event_service_control.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace bench {
namespace {

WYEventElementItem *node(const gchar *name, const gchar *body,
                         std::initializer_list<std::pair<const gchar *, const gchar *>> attrs) {
  WYEventElementItem *item = wy_event_element_item_new(name, "tt");
  if (body) wy_event_element_item_set_body(item, body, nullptr);
  // The table has no destroy functions: it borrows keys and values, and destroying it frees
  // neither. The caller's strings, some of them in stack buffers, must last until the attributes
  // are set.
  GHashTable *table = g_hash_table_new(g_str_hash, g_str_equal);
  for (const auto &[k, v] : attrs) g_hash_table_insert(table, (gpointer)k, (gpointer)v);
  wy_event_element_item_set_attributes(item, table, nullptr);
  g_hash_table_destroy(table);
  return item;
}

void add(WYEventElementItem *parent, WYEventElementItem *child) {
  if (!wy_event_element_item_add_child(parent, child, nullptr)) std::abort();
}

[[noreturn]] void die(const char *what) {
  std::fprintf(stderr, "benchmark setup failed: %s\n", what);
  std::exit(1);
}

void free_value(gpointer p) {
  auto *v = static_cast<GValue *>(p);
  g_value_unset(v);
  g_slice_free(GValue, v);
}

GValue *new_value(GType type) {
  // Zeroed because g_value_init requires it, and from the slice allocator because free_value
  // returns it there.
  auto *v = g_slice_new0(GValue);
  g_value_init(v, type);
  return v;
}

GValue *yardstick_value(GHashTable *table, int i) {
  auto *v = static_cast<GValue *>(g_hash_table_lookup(table, kQualifiedKeys[i]));
  if (!v) die("yardstick key missing");
  return v;
}

void on_declared(guint, gpointer done) {
  static_cast<std::atomic<bool> *>(done)->store(true, std::memory_order_release);
}

}  // namespace

WYEventElementItem *make_tree(int nodes) {
  WYEventElementItem *root = node(
      "Region", nullptr,
      {{"xmlns:tt", "http://www.onvif.org/ver10/schema"}, {"Name", "Zone 1"}, {"Unit", "percent"}});
  WYEventElementItem *parent = root;
  for (int i = 1; i < nodes; ++i) {
    const int left = nodes - i;  // nodes still to make, this one included
    // A group starts at i = 1, 6, 11 and so on, but only if it can get at least two leaves;
    // otherwise the node becomes a leaf of the current parent. With 3 nodes, i = 1 has left = 2,
    // so both remaining nodes are leaves directly under the root.
    if (i % 5 == 1 && left >= 3) {
      gchar id[16];
      g_snprintf(id, sizeof id, "%d", i);
      parent = node("Polygon", nullptr, {{"Id", id}});
      add(root, parent);
      continue;
    }
    gchar x[16], y[16], body[24];
    g_snprintf(x, sizeof x, "0.%02d", i);
    g_snprintf(y, sizeof y, "0.%02d", 99 - i);
    g_snprintf(body, sizeof body, "Point %d", i);
    add(parent, node("Point", body, {{"x", x}, {"y", y}}));
  }
  return root;
}

const WYEventElementItem *sample_tree() {
  // Shared by all callers and never freed; they must not modify or release it.
  static const WYEventElementItem *tree = make_tree(3);
  return tree;
}

std::uint64_t mix_and_release(gint32 count, gboolean active, gdouble level, gchar *source,
                              gchar *label, WYEventElementItem *region) {
  // Computed before the frees, since it reads the strings and the tree; none of the three may be
  // null. The level loses its fraction: 1.5 adds 1.
  const std::uint64_t mix = static_cast<std::uint64_t>(count) + active +
                            static_cast<std::uint64_t>(level) + source[0] + label[0] +
                            reinterpret_cast<std::uintptr_t>(region->data);
  g_free(source);
  g_free(label);
  wy_event_element_item_free(region);
  return mix;
}

WYEventKeyValueSet *make_six_key_set(gint32 count, const WYEventElementItem *tree, bool tagged) {
  WYEventKeyValueSet *set = wy_event_key_value_set_new();
  const gboolean active = count & 1;
  const gdouble level = count * 0.5;
  // Each entry is key, namespace, value and type, with numbers passed by address and strings and
  // the tree as pointers. The final nullptr ends the list. For count 7, active is 1 and level 3.5.
  if (!wy_event_key_value_set_add_key_values(
          set, nullptr, kCount, kNameSpace, &count, WY_VALUE_TYPE_INT, kActive, kNameSpace, &active,
          WY_VALUE_TYPE_BOOL, kLevel, kNameSpace, &level, WY_VALUE_TYPE_DOUBLE, kSource, kNameSpace,
          kSourceValue, WY_VALUE_TYPE_STRING, kLabel, kNameSpace, kLabelValue, WY_VALUE_TYPE_STRING,
          kRegion, kNameSpace, tree, WY_VALUE_TYPE_ELEMENT, nullptr))
    die("six-key set");
  if (tagged) {
    wy_event_key_value_set_mark_as_source(set, kSource, kNameSpace, nullptr);
    for (const gchar *key : {kCount, kActive, kLevel, kLabel, kRegion})
      wy_event_key_value_set_mark_as_data(set, key, kNameSpace, nullptr);
  }
  return set;
}

std::uint64_t read_six_key_set(const WYEventKeyValueSet *set) {
  gint32 count = 0;
  gboolean active = FALSE;
  gdouble level = 0;
  gchar *source = nullptr, *label = nullptr;
  WYEventElementItem *region = nullptr;
  if (!wy_event_key_value_set_get_integer(set, kCount, kNameSpace, &count, nullptr) ||
      !wy_event_key_value_set_get_boolean(set, kActive, kNameSpace, &active, nullptr) ||
      !wy_event_key_value_set_get_double(set, kLevel, kNameSpace, &level, nullptr) ||
      !wy_event_key_value_set_get_string(set, kSource, kNameSpace, &source, nullptr) ||
      !wy_event_key_value_set_get_string(set, kLabel, kNameSpace, &label, nullptr) ||
      !wy_event_key_value_set_get_element(set, kRegion, kNameSpace, &region, nullptr))
    die("reading the six-key set");
  return mix_and_release(count, active, level, source, label, region);
}

GType tree_boxed_type() {
  // The static registers the type once, as GType names must be unique. GValue uses the first
  // function when a tree is set or duplicated and the second when the value is unset.
  static const GType type = g_boxed_type_register_static(
      "BenchElementTree",
      [](gpointer tree) -> gpointer {
        return wy_event_element_item_copy(static_cast<WYEventElementItem *>(tree));
      },
      [](gpointer tree) { wy_event_element_item_free(static_cast<WYEventElementItem *>(tree)); });
  return type;
}

GHashTable *make_six_key_table(gint32 count, const WYEventElementItem *tree) {
  GHashTable *table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, free_value);
  // Must stay in the order of kQualifiedKeys, which the insertion loop and read_six_key_table
  // index by the same numbers.
  GValue *v[6] = {new_value(G_TYPE_INT),    new_value(G_TYPE_BOOLEAN),
                  new_value(G_TYPE_DOUBLE), new_value(G_TYPE_STRING),
                  new_value(G_TYPE_STRING), new_value(tree_boxed_type())};
  g_value_set_int(v[0], count);
  g_value_set_boolean(v[1], count & 1);
  g_value_set_double(v[2], count * 0.5);
  g_value_set_string(v[3], kSourceValue);
  g_value_set_string(v[4], kLabelValue);
  g_value_set_boxed(v[5], tree);
  for (int i = 0; i < 6; ++i) g_hash_table_insert(table, g_strdup(kQualifiedKeys[i]), v[i]);
  return table;
}

std::uint64_t read_six_key_table(GHashTable *table) {
  const gint32 count = g_value_get_int(yardstick_value(table, 0));
  const gboolean active = g_value_get_boolean(yardstick_value(table, 1));
  const gdouble level = g_value_get_double(yardstick_value(table, 2));
  // Duplicated because mix_and_release frees the strings and the tree, while the table keeps its
  // own.
  gchar *source = g_value_dup_string(yardstick_value(table, 3));
  gchar *label = g_value_dup_string(yardstick_value(table, 4));
  auto *region = static_cast<WYEventElementItem *>(g_value_dup_boxed(yardstick_value(table, 5)));
  return mix_and_release(count, active, level, source, label, region);
}

void wait_for(const std::atomic<std::uint64_t> &counter, std::uint64_t target) noexcept {
  // The acquire pairs with the release in Progress::record, so the latencies stored before the
  // increment are visible on return. After 1024 tries it yields, so that the consumer can run even
  // on a shared core.
  for (unsigned spins = 0; counter.load(std::memory_order_acquire) < target; ++spins) {
    if (spins < 1024) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    } else {
      std::this_thread::yield();
    }
  }
}

Percentiles percentiles(std::vector<std::int64_t> &samples) {
  if (samples.empty()) return {0, 0};
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) {
    // The index is rounded down, without interpolation: for 1000 samples, 0.5 * 999 gives 499 and
    // 0.99 * 999 gives 989.
    return static_cast<double>(samples[static_cast<std::size_t>(q * (samples.size() - 1))]);
  };
  return {at(0.5), at(0.99)};
}

guint declare_and_wait(WYEventHandler *handler, const WYEventKeyValueSet *set, bool stateless) {
  // One flag serves all calls, so they must not overlap. It is cleared before declaring, as the
  // callback may set it before the declare call returns.
  static std::atomic<bool> done;
  done.store(false);
  guint id = 0;
  GError *error = nullptr;
  if (!wy_event_handler_declare(handler, set, stateless, &id, on_declared, &done, &error)) {
    std::fprintf(stderr, "declare: %s\n", error->message);
    g_error_free(error);
    return 0;
  }
  while (!done.load(std::memory_order_acquire)) std::this_thread::yield();
  wait_idle();
  return id;
}

void wait_idle() {
  if (!event_service_wait_idle(10 * G_TIME_SPAN_SECOND)) die("event service never went idle");
}

}  // namespace bench

namespace bench {
namespace {

bool subscribe_source(WYEventHandler *handler, const gchar *value, WYSubscriptionCallback callback,
                      gpointer user_data) {
  WYEventKeyValueSet *filter = wy_event_key_value_set_new();
  wy_event_key_value_set_add_key_value(filter, kSource, kNameSpace, value, WY_VALUE_TYPE_STRING,
                                       nullptr);
  guint id = 0;
  const gboolean ok =
      wy_event_handler_subscribe(handler, filter, &id, callback, user_data, nullptr);
  wy_event_key_value_set_free(filter);
  return ok;
}

void never_called(guint, WYEvent *event, gpointer) {
  std::fprintf(stderr, "an unmatched subscription received an event\n");
  wy_event_free(event);
  std::abort();
}

}  // namespace

Pipeline::Pipeline(Make make, Read read, int unmatched)
    : make_(make), read_(read), handler_(wy_event_handler_new()) {
  WYEventKeyValueSet *declared = make_(0);
  declaration_ = declare_and_wait(handler_, declared, false);
  wy_event_key_value_set_free(declared);
  if (!declaration_) die("declaring");
  for (int i = 0; i < unmatched; ++i) {
    gchar value[32];
    // Gives "camera-0", "camera-1" and so on, none of which equals the "camera" that events carry.
    g_snprintf(value, sizeof value, "%s-%d", kSourceValue, i);
    if (!subscribe_source(handler_, value, never_called, nullptr)) die("subscribing");
  }
  if (!subscribe_source(handler_, kSourceValue, on_event, this)) die("subscribing");
  wait_idle();  // the subscription's initial state
  // The initial state also reaches on_event and raises delivered. Left at 1, it would let a wait
  // for 1000 deliveries end after 999. The reset must follow wait_idle, or a late delivery would
  // be counted after it.
  progress.delivered.store(0);
}

Pipeline::~Pipeline() {
  wy_event_handler_free(handler_);
}

// Every thread starts in kLibrary, including the one that runs on_event, until a Stage guard
// changes its own copy.
thread_local HeapStage heap_stage = kLibrary;

// Sets progress.handed but not progress.started, which the driving code has to store for latency
// to mean anything. Both are single slots, so latencies are only valid with one event in flight.
void Pipeline::produce(gint32 n) {
  WYEventKeyValueSet *set;
  WYEvent *event;
  {
    Stage application(kApplication);
    set = make_(n);
  }
  {
    Stage copy(kEventCopy);
    event = wy_event_new(set, nullptr);
  }
  // Before the send, because on_event may run on another thread before the sending call returns.
  progress.hand_off();
  {
    Stage send(kSend);
    if (!wy_event_handler_send_event(handler_, declaration_, event, nullptr)) die("sending");
  }
  wy_event_free(event);
  Stage application(kApplication);
  wy_event_key_value_set_free(set);
}

void Pipeline::on_event(guint, WYEvent *event, gpointer self) {
  auto *p = static_cast<Pipeline *>(self);
  std::uint64_t mix;
  {
    Stage application(kApplication);
    mix = p->read_(wy_event_get_key_value_set(event));
  }
  // Taken before the event is freed, so that the latency ends at the reading and leaves out the
  // release.
  const std::int64_t read_at = now_ns();
  wy_event_free(event);
  // Comes last: raising delivered lets a waiting producer go on, and by then this event's memory
  // has been released and falls within the heap counts it reads.
  p->progress.record(mix, read_at);
}

}  // namespace bench
