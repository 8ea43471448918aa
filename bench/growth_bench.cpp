// How the cost of an event, from send to delivery, grows with the number of
// keys in it, and with the number of subscriptions that it does not match.
//
//   growth/keys/N   events of N keys: Source (a string, the source item)
//                   and N-1 data keys cycling through int, bool, double and
//                   string; the subscriber reads every key.
//   growth/subs/M   the six-key event of delivery_bench, with M further
//                   subscriptions each on a Source value the event never has.
//
// Each runs in bursts of 1000 events; events_per_s is the throughput.
#include <benchmark/benchmark.h>

#include <array>
#include <string>

#include "support.h"

namespace {

constexpr int kMaxKeys = 64;

const std::array<std::string, kMaxKeys> &key_names() {
  static const auto names = [] {
    std::array<std::string, kMaxKeys> n;
    n[0] = bench::kSource;
    for (int i = 1; i < kMaxKeys; ++i) n[i] = "Key" + std::to_string(i);
    return n;
  }();
  return names;
}

WYEventValueType type_of(int i) {
  return static_cast<WYEventValueType>((i - 1) % 4);
}

template <int N>
WYEventKeyValueSet *n_keys(gint32 n) {
  WYEventKeyValueSet *set = wy_event_key_value_set_new();
  const auto &names = key_names();
  wy_event_key_value_set_add_key_value(set, bench::kSource, bench::kNameSpace, bench::kSourceValue,
                                       WY_VALUE_TYPE_STRING, nullptr);
  wy_event_key_value_set_mark_as_source(set, bench::kSource, bench::kNameSpace, nullptr);
  const gint32 number = n;
  const gboolean flag = n & 1;
  const gdouble real = n * 0.5;
  for (int i = 1; i < N; ++i) {
    const gchar *key = names[i].c_str();
    gconstpointer value = nullptr;
    switch (type_of(i)) {
      case WY_VALUE_TYPE_INT: value = &number; break;
      case WY_VALUE_TYPE_BOOL: value = &flag; break;
      case WY_VALUE_TYPE_DOUBLE: value = &real; break;
      default: value = bench::kLabelValue; break;
    }
    wy_event_key_value_set_add_key_value(set, key, bench::kNameSpace, value, type_of(i), nullptr);
    wy_event_key_value_set_mark_as_data(set, key, bench::kNameSpace, nullptr);
  }
  return set;
}

template <int N>
std::uint64_t read_n_keys(const WYEventKeyValueSet *set) {
  const auto &names = key_names();
  std::uint64_t mix = 0;
  gchar *text = nullptr;
  if (!wy_event_key_value_set_get_string(set, bench::kSource, bench::kNameSpace, &text, nullptr))
    std::abort();
  mix += text[0];
  g_free(text);
  for (int i = 1; i < N; ++i) {
    const gchar *key = names[i].c_str();
    gint32 number = 0;
    gboolean flag = FALSE;
    gdouble real = 0;
    gboolean ok = FALSE;
    switch (type_of(i)) {
      case WY_VALUE_TYPE_INT:
        ok = wy_event_key_value_set_get_integer(set, key, bench::kNameSpace, &number, nullptr);
        break;
      case WY_VALUE_TYPE_BOOL:
        ok = wy_event_key_value_set_get_boolean(set, key, bench::kNameSpace, &flag, nullptr);
        break;
      case WY_VALUE_TYPE_DOUBLE:
        ok = wy_event_key_value_set_get_double(set, key, bench::kNameSpace, &real, nullptr);
        break;
      default:
        ok = wy_event_key_value_set_get_string(set, key, bench::kNameSpace, &text, nullptr);
        if (ok) mix += text[0];
        g_free(text);
        break;
    }
    if (!ok) std::abort();
    mix += static_cast<std::uint64_t>(number) + flag + static_cast<std::uint64_t>(real);
  }
  return mix;
}

WYEventKeyValueSet *six_keys(gint32 n) {
  return bench::make_six_key_set(n, bench::sample_tree(), true);
}

template <int N>
void Keys(benchmark::State &state) {
  bench::Pipeline pipeline(n_keys<N>, read_n_keys<N>);
  bench::run_bursts(state, pipeline);
}

void Subscriptions(benchmark::State &state) {
  bench::Pipeline pipeline(six_keys, bench::read_six_key_set, static_cast<int>(state.range(0)));
  bench::run_bursts(state, pipeline);
}

BENCHMARK(Keys<1>)->Name("growth/keys/1")->UseRealTime();
BENCHMARK(Keys<4>)->Name("growth/keys/4")->UseRealTime();
BENCHMARK(Keys<16>)->Name("growth/keys/16")->UseRealTime();
BENCHMARK(Keys<64>)->Name("growth/keys/64")->UseRealTime();
BENCHMARK(Subscriptions)->Name("growth/subs")->Arg(0)->Arg(10)->Arg(100)->Arg(1000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
