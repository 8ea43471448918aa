// Key-value sets beside GLib's own containers for the same six values: a
// GHashTable of GValues and a GVariantDict. In every container a tree goes in
// and a tree comes out, as with our set (which copies the tree on adding and
// on reading, and makes its XML text on adding):
//   ghash_gvalue       the element value is a boxed copy of the tree, copied
//                      again when read;
//   gvariantdict       a GVariant holds no tree: the element value is its XML
//                      text, made on insert, and parsed back into a tree when
//                      read;
//   gvariantdict_text  the same, reading the text back without parsing it:
//                      what the dictionary costs when the reader needs no tree.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "support.h"

namespace {

using bench::kQualifiedKeys;

void BuildReadSet(benchmark::State &state) {
  gint32 n = 0;
  for (auto _ : state) {
    WYEventKeyValueSet *set = bench::make_six_key_set(++n, bench::sample_tree(), false);
    benchmark::DoNotOptimize(bench::read_six_key_set(set));
    wy_event_key_value_set_free(set);
  }
}

// The same six keys marked, as a producer declares them (the source key as
// a source, the others as data), marks read back with the values.
void BuildReadSetMarked(benchmark::State &state) {
  std::vector<NameSpaceKeyPair *> pairs;
  for (const gchar *key : {bench::kCount, bench::kActive, bench::kLevel, bench::kSource,
                           bench::kLabel, bench::kRegion})
    pairs.push_back(name_space_key_pair_new(bench::kNameSpace, key));
  gint32 n = 0;
  for (auto _ : state) {
    WYEventKeyValueSet *set = bench::make_six_key_set(++n, bench::sample_tree(), true);
    std::uint64_t mix = bench::read_six_key_set(set);
    for (NameSpaceKeyPair *pair : pairs) {
      ValueElement *e = nullptr;
      if (!wy_event_key_value_set_lookup_value_element(set, pair, &e, nullptr))
        state.SkipWithError("no element");
      mix += value_element_is_source(e) + value_element_is_data(e);
    }
    benchmark::DoNotOptimize(mix);
    wy_event_key_value_set_free(set);
  }
  for (NameSpaceKeyPair *pair : pairs) name_space_key_pair_free(pair);
}

// Marks beside a GHashTable of GValues: a second table of key to mark.
void BuildReadHashTableMarked(benchmark::State &state) {
  gint32 n = 0;
  for (auto _ : state) {
    GHashTable *table = bench::make_six_key_table(++n, bench::sample_tree());
    GHashTable *marks = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
    for (int i = 0; i < 6; ++i)
      g_hash_table_insert(marks, g_strdup(kQualifiedKeys[i]), GINT_TO_POINTER(i == 3 ? 1 : 2));
    std::uint64_t mix = bench::read_six_key_table(table);
    for (int i = 0; i < 6; ++i)
      mix += GPOINTER_TO_UINT(g_hash_table_lookup(marks, kQualifiedKeys[i]));
    benchmark::DoNotOptimize(mix);
    g_hash_table_destroy(marks);
    g_hash_table_destroy(table);
  }
}

void BuildReadHashTable(benchmark::State &state) {
  gint32 n = 0;
  for (auto _ : state) {
    GHashTable *table = bench::make_six_key_table(++n, bench::sample_tree());
    benchmark::DoNotOptimize(bench::read_six_key_table(table));
    g_hash_table_destroy(table);
  }
}

void build_read_variant_dict(benchmark::State &state, bool parse, bool marked = false) {
  gint32 n = 0;
  for (auto _ : state) {
    ++n;
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert_value(&dict, kQualifiedKeys[0], g_variant_new_int32(n));
    g_variant_dict_insert_value(&dict, kQualifiedKeys[1], g_variant_new_boolean(n & 1));
    g_variant_dict_insert_value(&dict, kQualifiedKeys[2], g_variant_new_double(n * 0.5));
    g_variant_dict_insert_value(&dict, kQualifiedKeys[3],
                                g_variant_new_string(bench::kSourceValue));
    g_variant_dict_insert_value(&dict, kQualifiedKeys[4], g_variant_new_string(bench::kLabelValue));
    g_variant_dict_insert_value(
        &dict, kQualifiedKeys[5],
        g_variant_new_take_string(wy_event_element_item_to_string(bench::sample_tree())));

    gint32 count = 0;
    gboolean active = FALSE;
    gdouble level = 0;
    gchar *source = nullptr, *label = nullptr, *region = nullptr;
    if (!g_variant_dict_lookup(&dict, kQualifiedKeys[0], "i", &count) ||
        !g_variant_dict_lookup(&dict, kQualifiedKeys[1], "b", &active) ||
        !g_variant_dict_lookup(&dict, kQualifiedKeys[2], "d", &level) ||
        !g_variant_dict_lookup(&dict, kQualifiedKeys[3], "s", &source) ||
        !g_variant_dict_lookup(&dict, kQualifiedKeys[4], "s", &label) ||
        !g_variant_dict_lookup(&dict, kQualifiedKeys[5], "s", &region))
      state.SkipWithError("lookup failed");
    std::uintptr_t mix =
        count + active + static_cast<std::uintptr_t>(level) + source[0] + label[0] + region[0];
    if (parse) {
      WYEventElementItem *parsed = wy_event_element_item_parse_xml(region);
      mix += reinterpret_cast<std::uintptr_t>(parsed->data);
      wy_event_element_item_free(parsed);
    }
    if (marked) {
      // Marks as a second dictionary of key to mark.
      GVariantDict marks;
      g_variant_dict_init(&marks, nullptr);
      for (int i = 0; i < 6; ++i)
        g_variant_dict_insert_value(&marks, kQualifiedKeys[i], g_variant_new_byte(i == 3 ? 1 : 2));
      for (int i = 0; i < 6; ++i) {
        guchar mark = 0;
        g_variant_dict_lookup(&marks, kQualifiedKeys[i], "y", &mark);
        mix += mark;
      }
      g_variant_dict_clear(&marks);
    }
    benchmark::DoNotOptimize(mix);
    g_free(source);
    g_free(label);
    g_free(region);
    g_variant_dict_clear(&dict);
  }
}

void BuildReadVariantDict(benchmark::State &state) {
  build_read_variant_dict(state, true);
}
void BuildReadVariantDictMarked(benchmark::State &state) {
  build_read_variant_dict(state, true, true);
}
void BuildReadVariantDictText(benchmark::State &state) {
  build_read_variant_dict(state, false);
}

// A copy of a GValue table, as an application would write it.
GHashTable *copy_table(GHashTable *from) {
  GHashTable *to = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, [](gpointer p) {
    g_value_unset(static_cast<GValue *>(p));
    g_slice_free(GValue, p);
  });
  GHashTableIter it;
  gpointer k, v;
  g_hash_table_iter_init(&it, from);
  while (g_hash_table_iter_next(&it, &k, &v)) {
    auto *copy = g_slice_new0(GValue);
    g_value_init(copy, G_VALUE_TYPE(static_cast<GValue *>(v)));
    g_value_copy(static_cast<GValue *>(v), copy);
    g_hash_table_insert(to, g_strdup(static_cast<const gchar *>(k)), copy);
  }
  return to;
}

void CopySet(benchmark::State &state) {
  WYEventKeyValueSet *set = bench::make_six_key_set(7, bench::sample_tree(), true);
  for (auto _ : state) wy_event_key_value_set_free(wy_event_key_value_set_copy(set));
  wy_event_key_value_set_free(set);
}

void CopyHashTable(benchmark::State &state) {
  GHashTable *table = bench::make_six_key_table(7, bench::sample_tree());
  for (auto _ : state) g_hash_table_destroy(copy_table(table));
  g_hash_table_destroy(table);
}

void SubsetSet(benchmark::State &state) {
  WYEventKeyValueSet *set = bench::make_six_key_set(7, bench::sample_tree(), true);
  WYEventKeyValueSet *subset = bench::make_six_key_set(8, bench::sample_tree(), false);
  for (auto _ : state) benchmark::DoNotOptimize(wy_event_key_value_set_is_subset(set, subset));
  wy_event_key_value_set_free(subset);
  wy_event_key_value_set_free(set);
}

void SubsetHashTable(benchmark::State &state) {
  GHashTable *table = bench::make_six_key_table(7, bench::sample_tree());
  GHashTable *subset = bench::make_six_key_table(8, bench::sample_tree());
  for (auto _ : state) {
    guint found = 0;
    GHashTableIter it;
    gpointer k, v;
    g_hash_table_iter_init(&it, subset);
    while (g_hash_table_iter_next(&it, &k, &v)) {
      auto *other = static_cast<GValue *>(g_hash_table_lookup(table, k));
      if (other && G_VALUE_TYPE(other) == G_VALUE_TYPE(static_cast<GValue *>(v))) ++found;
    }
    benchmark::DoNotOptimize(found == g_hash_table_size(subset));
  }
  g_hash_table_destroy(subset);
  g_hash_table_destroy(table);
}

// Visits every entry as printing does, reading names, type and value slot,
// without writing anything.
void WalkSet(benchmark::State &state) {
  WYEventKeyValueSet *set = bench::make_six_key_set(7, bench::sample_tree(), true);
  for (auto _ : state) {
    std::uintptr_t mix = 0;
    GHashTableIter it;
    gpointer k, v;
    g_hash_table_iter_init(&it, set->table);
    while (g_hash_table_iter_next(&it, &k, &v)) {
      const auto *pair = static_cast<const NameSpaceKeyPair *>(k);
      const auto *e = static_cast<const ValueElement *>(v);
      mix += pair->name_space[0] + pair->key[0] + e->value_type + e->int_value + e->bool_value +
             static_cast<std::uintptr_t>(e->double_value) +
             reinterpret_cast<std::uintptr_t>(e->string_value) +
             reinterpret_cast<std::uintptr_t>(e->element_xml) +
             reinterpret_cast<std::uintptr_t>(e->tags);
    }
    benchmark::DoNotOptimize(mix);
  }
  wy_event_key_value_set_free(set);
}

void WalkHashTable(benchmark::State &state) {
  GHashTable *table = bench::make_six_key_table(7, bench::sample_tree());
  for (auto _ : state) {
    std::uintptr_t mix = 0;
    GHashTableIter it;
    gpointer k, v;
    g_hash_table_iter_init(&it, table);
    while (g_hash_table_iter_next(&it, &k, &v)) {
      const auto *value = static_cast<const GValue *>(v);
      mix += static_cast<const gchar *>(k)[0] + G_VALUE_TYPE(value) + value->data[0].v_uint64;
    }
    benchmark::DoNotOptimize(mix);
  }
  g_hash_table_destroy(table);
}

// The five scalar and string keys of the six-key set added again to a set
// that holds them, as an application refreshes its values before each send;
// the yardstick replaces the same entries of the GValue table.
void UpdateSet(benchmark::State &state) {
  using namespace bench;
  WYEventKeyValueSet *set = make_six_key_set(7, sample_tree(), false);
  gint32 n = 0;
  for (auto _ : state) {
    ++n;
    const gboolean active = n & 1;
    const gdouble level = n * 0.5;
    if (!wy_event_key_value_set_add_key_values(
            set, nullptr, kCount, kNameSpace, &n, WY_VALUE_TYPE_INT, kActive, kNameSpace, &active,
            WY_VALUE_TYPE_BOOL, kLevel, kNameSpace, &level, WY_VALUE_TYPE_DOUBLE, kSource,
            kNameSpace, kSourceValue, WY_VALUE_TYPE_STRING, kLabel, kNameSpace, kLabelValue,
            WY_VALUE_TYPE_STRING, nullptr))
      state.SkipWithError("add");
  }
  wy_event_key_value_set_free(set);
}

void UpdateHashTable(benchmark::State &state) {
  GHashTable *table = bench::make_six_key_table(7, bench::sample_tree());
  const GType types[5] = {G_TYPE_INT, G_TYPE_BOOLEAN, G_TYPE_DOUBLE, G_TYPE_STRING, G_TYPE_STRING};
  gint32 n = 0;
  for (auto _ : state) {
    ++n;
    GValue *v[5];
    for (int i = 0; i < 5; ++i) {
      v[i] = g_slice_new0(GValue);
      g_value_init(v[i], types[i]);
    }
    g_value_set_int(v[0], n);
    g_value_set_boolean(v[1], n & 1);
    g_value_set_double(v[2], n * 0.5);
    g_value_set_string(v[3], bench::kSourceValue);
    g_value_set_string(v[4], bench::kLabelValue);
    for (int i = 0; i < 5; ++i) g_hash_table_replace(table, g_strdup(kQualifiedKeys[i]), v[i]);
  }
  g_hash_table_destroy(table);
}

// A set of 40,000 integer keys, built and freed: keys named like their
// namespace against keys in one namespace. Both should cost the same; a pair
// hash that collapses the first shape makes it quadratic.
void BuildManyKeys(benchmark::State &state, bool name_is_name_space) {
  std::vector<std::string> names;
  for (int i = 0; i < 40000; ++i) names.push_back(std::string("Key").append(std::to_string(i)));
  for (auto _ : state) {
    WYEventKeyValueSet *set = wy_event_key_value_set_new();
    gint32 n = 0;
    for (const std::string &name : names)
      wy_event_key_value_set_add_key_value(set, name.c_str(),
                                           name_is_name_space ? name.c_str() : bench::kNameSpace,
                                           &++n, WY_VALUE_TYPE_INT, nullptr);
    wy_event_key_value_set_free(set);
  }
}

BENCHMARK(BuildReadSet)->Name("kvs/build_read/wyevent");
BENCHMARK(BuildReadHashTable)->Name("kvs/build_read/ghash_gvalue");
BENCHMARK(BuildReadVariantDict)->Name("kvs/build_read/gvariantdict");
BENCHMARK(BuildReadVariantDictText)->Name("kvs/build_read/gvariantdict_text");
BENCHMARK(BuildReadSetMarked)->Name("kvs/build_read_marked/wyevent");
BENCHMARK(BuildReadHashTableMarked)->Name("kvs/build_read_marked/ghash_gvalue");
BENCHMARK(BuildReadVariantDictMarked)->Name("kvs/build_read_marked/gvariantdict");
BENCHMARK(CopySet)->Name("kvs/copy/wyevent");
BENCHMARK(CopyHashTable)->Name("kvs/copy/ghash_gvalue");
BENCHMARK(SubsetSet)->Name("kvs/subset/wyevent");
BENCHMARK(SubsetHashTable)->Name("kvs/subset/ghash_gvalue");
BENCHMARK(UpdateSet)->Name("kvs/update/wyevent");
BENCHMARK(UpdateHashTable)->Name("kvs/update/ghash_gvalue");
BENCHMARK(WalkSet)->Name("kvs/walk/wyevent");
BENCHMARK(WalkHashTable)->Name("kvs/walk/ghash_gvalue");
BENCHMARK_CAPTURE(BuildManyKeys, ns_is_name, true)
    ->Name("kvs/keys_40000/ns_is_name")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BuildManyKeys, one_ns, false)
    ->Name("kvs/keys_40000/one_namespace")
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
