#include <cstdarg>
#include <cstring>
#include <string_view>
#include <utility>

#include "declared_set.h"
#include "name_space_key_pair_private.h"
#include "private.h"
#include "value_element_private.h"
#include "value_type.h"
#include "wy_event_element_item_private.h"
#include "wy_event_key_value_set_private.h"

namespace {

constexpr const gchar kSetMissing[] = "key_value_set argument must not be NULL";
constexpr const gchar kKeyMissing[] = "Key argument must not be NULL";

using wy::fail;
using wy::failf;

// The set and what the library knows of it beyond its entries.
struct SetRecord {
  WYEventKeyValueSet set;
  // See wy::key_value_set_trees_checked.
  bool trees_doubted;
};

SetRecord *record_of(WYEventKeyValueSet *set) noexcept {
  return reinterpret_cast<SetRecord *>(set);
}

const SetRecord *record_of(const WYEventKeyValueSet *set) noexcept {
  return reinterpret_cast<const SetRecord *>(set);
}

// One block per entry: its pair and its element, then the pair's strings.
// The table's keys and values point into it. The entries of the sets of
// events (wy_event_new's copy, deliveries) also hold their value's text and
// their tags there, list nodes and strings (see key_value_set_put_packed);
// whatever comes later (a tag, a new value) is an ordinary allocation, told
// apart by its address.
struct Entry {
  gsize size;  // of the whole block
  NameSpaceKeyPair pair;
  ValueElement element;
};

Entry *entry_of(ValueElement *element) noexcept {
  return reinterpret_cast<Entry *>(reinterpret_cast<gchar *>(element) - offsetof(Entry, element));
}

bool in_entry(const Entry *entry, gconstpointer p) noexcept {
  const auto *block = reinterpret_cast<const gchar *>(entry);
  const auto *at = static_cast<const gchar *>(p);
  return at >= block && at < block + entry->size;
}

// Lays out an entry's block as its parts are added.
class EntryBuilder {
 public:
  // Room for the pair's strings, `tags` list nodes and `text` more bytes.
  EntryBuilder(const gchar *name_space, const gchar *key, gsize tags, gsize text) noexcept
      : name_space_(wy::view(name_space)), key_(wy::view(key)) {
    const gsize size =
        sizeof(Entry) + tags * sizeof(GList) + name_space_.size() + key_.size() + 2 + text;
    entry_ = static_cast<Entry *>(g_slice_alloc0(size));
    entry_->size = size;
    nodes_ = reinterpret_cast<GList *>(entry_ + 1);
    text_ = reinterpret_cast<gchar *>(nodes_ + tags);
    entry_->pair.name_space = put(name_space_);
    entry_->pair.key = put(key_);
  }
  gchar *put(std::string_view s) noexcept {
    gchar *at = text_;
    s.copy(at, s.size());
    at[s.size()] = '\0';
    text_ += s.size() + 1;
    return at;
  }
  // Appends a tag, its node and its string in the block.
  void add_tag(GList *&tail, const gchar *tag) noexcept {
    GList *node = nodes_++;
    node->data = put(tag);
    node->prev = tail;
    if (tail)
      tail->next = node;
    else
      entry_->element.tags = node;
    tail = node;
  }
  Entry *entry() const noexcept { return entry_; }

 private:
  std::string_view name_space_, key_;
  Entry *entry_;
  GList *nodes_;
  gchar *text_;
};

Entry *entry_new(const gchar *name_space, const gchar *key) noexcept {
  return EntryBuilder(name_space, key, 0, 0).entry();
}

// Frees what element holds outside entry's block and empties it.
void clear_element(Entry *entry, ValueElement *element) noexcept {
  auto drop = [entry](gchar *s) {
    if (s && !in_entry(entry, s)) g_free(s);
  };
  drop(element->string_value);
  if (element->element_value) wy_event_element_item_free(element->element_value);
  drop(element->element_xml);
  for (GList *l = element->tags; l;) {
    GList *next = l->next;
    drop(static_cast<gchar *>(l->data));
    if (!in_entry(entry, l)) g_list_free_1(l);
    l = next;
  }
  drop(element->key_nice_name);
  drop(element->value_nice_name);
  *element = ValueElement{};
}

void entry_free(Entry *entry) noexcept {
  clear_element(entry, &entry->element);
  g_slice_free1(entry->size, entry);
}

void enter(WYEventKeyValueSet *set, Entry *entry) noexcept {
  g_hash_table_insert(set->table, &entry->pair, &entry->element);
}

gboolean check_set(const WYEventKeyValueSet *set, GError **error) noexcept {
  return set ? TRUE : fail(error, WY_EVENT_ERROR_INVALID_ARGUMENT, kSetMissing);
}

// The identity of key and name_space as the table compares it, borrowing the
// caller's strings, so that a lookup allocates nothing. The table's equality
// is the search predicate's, so hashing finds the entry a walk would.
struct Searched {
  NameSpaceKeyPair pair;
  Searched(const gchar *key, const gchar *name_space) noexcept
      : pair{const_cast<gchar *>(name_space ? name_space : ""),
             const_cast<gchar *>(key ? key : "")} {}
};

ValueElement *find(const WYEventKeyValueSet *set, const NameSpaceKeyPair *pair) noexcept {
  // Stored elements are never NULL, so NULL means absent.
  return static_cast<ValueElement *>(g_hash_table_lookup(set->table, pair));
}

// Reports that no entry has pair's identity.
gboolean report_missing(const NameSpaceKeyPair *pair, GError **error) noexcept {
  return failf(error, WY_EVENT_ERROR_GENERAL, "Could not find value matching key: %s:%s",
               pair && pair->name_space ? pair->name_space : "<undefined ns>",
               wy::printable(pair ? pair->key : nullptr));
}

// The set's element for key and name_space, or NULL with report_missing's error.
ValueElement *find_or_fail(const WYEventKeyValueSet *set, const gchar *key, const gchar *name_space,
                           GError **error) noexcept {
  Searched searched(key, name_space);
  ValueElement *element = find(set, &searched.pair);
  if (!element) [[unlikely]]
    report_missing(&searched.pair, error);
  return element;
}

// Writes a found element's value to the caller's location of its type.
// Strings are lent or copied as the caller asks; trees are always copied.
inline void write_found_value(const ValueElement *element, gpointer value,
                              bool copy_string) noexcept {
  if (const wy::ValueTypeInfo *info =
          wy::value_type_info(wy::value_type_number(element->value_type)))
    info->write(element, value, copy_string);
}

// Gives stored element's fields, whose old ones go, and frees element's
// record.
void take_over(ValueElement *stored, ValueElement *element) noexcept {
  clear_element(entry_of(stored), stored);
  *stored = *element;
  g_slice_free(ValueElement, element);
}

// Enters a new entry, of a pair made from key and name_space, taking over
// element's fields and freeing its record.
void insert_new(WYEventKeyValueSet *set, const gchar *key, const gchar *name_space,
                ValueElement *element) noexcept {
  Entry *entry = entry_new(name_space, key);
  entry->element = *element;
  g_slice_free(ValueElement, element);
  enter(set, entry);
}

// Enters element, which it takes over, under key and name_space (NULL reads
// as ""): an entry of the same identity keeps its pair and has its element
// replaced whole. For an element whose tree, if any, was checked.
void put_checked(WYEventKeyValueSet *set, const gchar *key, const gchar *name_space,
                 ValueElement *element) noexcept {
  // An entry of the same identity keeps its stored pair and has its element
  // replaced whole, tags and nice names included: the new fields move into
  // the stored record. Sends replace every key they carry, so this spares
  // them a pair made only to be freed.
  Searched searched(key, name_space);
  if (ValueElement *stored = find(set, &searched.pair)) {
    take_over(stored, element);
    return;
  }
  insert_new(set, key, name_space, element);
}

// A new element for value, or NULL with the error when it holds a tree the
// service would refuse.
ValueElement *checked_element(gconstpointer value, int type, const gchar *key,
                              GError **error) noexcept {
  return wy::value_element_new_checked(value, type, key, error);
}

gboolean add_entry(WYEventKeyValueSet *set, const gchar *key, const gchar *name_space,
                   gconstpointer value, int type, GError **error) noexcept {
  if (!key) return fail(error, WY_EVENT_ERROR_INVALID_ARGUMENT, kKeyMissing);
  if (!check_set(set, error)) return FALSE;
  // A key added again starts afresh, its element replaced whole.
  Searched searched(key, name_space);
  if (ValueElement *stored = find(set, &searched.pair)) {
    ValueElement *element = checked_element(value, type, key, error);
    if (!element) return FALSE;
    take_over(stored, element);
    return TRUE;
  }
  // A new key's element is made in its entry.
  Entry *entry = entry_new(name_space, key);
  if (!wy::value_element_init_checked(&entry->element, value, type, key, error)) {
    entry_free(entry);
    return FALSE;
  }
  enter(set, entry);
  return TRUE;
}

gboolean lookup_typed(const WYEventKeyValueSet *set, const gchar *key, const gchar *name_space,
                      int type, gpointer value, GError **error) noexcept {
  if (!value) [[unlikely]]
    return fail(error, WY_EVENT_ERROR_INVALID_ARGUMENT,
                "Return location for value must not be NULL");
  if (!check_set(set, error)) [[unlikely]]
    return FALSE;
  const ValueElement *element = find_or_fail(set, key, name_space, error);
  if (!element) [[unlikely]]
    return FALSE;
  if (wy::value_type_number(element->value_type) != type) [[unlikely]]
    return fail(error, WY_EVENT_ERROR_WRONG_TYPE, "The value found is not of the expected type.");
  if (element->defined) write_found_value(element, value, true);
  return TRUE;
}

// put_checked for an element whose tree, if any, counts as unchecked (see
// wy::key_value_set_trees_checked).
void put_unchecked(WYEventKeyValueSet *set, const gchar *key, const gchar *name_space,
                   ValueElement *element) noexcept {
  if (element->element_value) wy::key_value_set_doubt_trees(set);
  put_checked(set, key, name_space, element);
}

}  // namespace

bool wy::key_value_set_trees_checked(const WYEventKeyValueSet *set) noexcept {
  return !record_of(set)->trees_doubted;
}

void wy::key_value_set_doubt_trees(WYEventKeyValueSet *set) noexcept {
  record_of(set)->trees_doubted = true;
}

extern "C" WYEventKeyValueSet *wy_event_key_value_set_new(void) noexcept {
  SetRecord *record = g_slice_new0(SetRecord);
  WYEventKeyValueSet *set = &record->set;
  // The pair family's equality and a hash that spreads every pair shape,
  // inlined: they run on every add and lookup.
  // The pair is freed with its entry, through the element.
  set->table = g_hash_table_new_full(
      [](gconstpointer pair) {
        return wy::name_space_key_pair_table_hash(static_cast<const NameSpaceKeyPair *>(pair));
      },
      [](gconstpointer a, gconstpointer b) -> gboolean {
        return wy::name_space_key_pair_same(static_cast<const NameSpaceKeyPair *>(a),
                                            static_cast<const NameSpaceKeyPair *>(b));
      },
      nullptr,
      [](gpointer element) { entry_free(entry_of(static_cast<ValueElement *>(element))); });
  return set;
}

extern "C" void wy_event_key_value_set_free(WYEventKeyValueSet *key_value_set) noexcept {
  if (!key_value_set) return;
  // The last reference frees the entries with the table. Destroying would
  // first empty it into fresh arrays, only to free those next.
  g_hash_table_unref(key_value_set->table);
  g_slice_free(SetRecord, record_of(key_value_set));
}

extern "C" gboolean wy_event_key_value_set_add_key_value(WYEventKeyValueSet *key_value_set,
                                                         const gchar *key, const gchar *name_space,
                                                         gconstpointer value,
                                                         WYEventValueType value_type,
                                                         GError **error) noexcept {
  return add_entry(key_value_set, key, name_space, value, wy::value_type_number(value_type), error);
}

extern "C" gboolean wy_event_key_value_set_add_key_values(WYEventKeyValueSet *key_value_set,
                                                          GError **error, ...) noexcept {
  va_list entries;
  va_start(entries, error);
  gboolean added = FALSE;
  while (const gchar *key = va_arg(entries, const gchar *)) {
    const gchar *name_space = va_arg(entries, const gchar *);
    gconstpointer value = va_arg(entries, gconstpointer);
    // Enumerations travel through "..." as int.
    int type = va_arg(entries, int);
    added = add_entry(key_value_set, key, name_space, value, type, error);
    if (!added) break;
  }
  va_end(entries);
  return added;
}

extern "C" gboolean wy_event_key_value_set_lookup_key(const WYEventKeyValueSet *key_value_set,
                                                      const gchar *key, const gchar *name_space,
                                                      gpointer value, WYEventValueType *value_type,
                                                      GError **error) noexcept {
  if (!check_set(key_value_set, error)) return FALSE;
  Searched searched(key, name_space);
  const ValueElement *element = find(key_value_set, &searched.pair);
  if (!element)
    return failf(error, WY_EVENT_ERROR_KEY_NOT_FOUND, "The requested key, \"%s\", was not found.",
                 wy::printable(key));
  if (value_type)
    wy::value_type_set_number(*value_type, wy::value_type_number(element->value_type));
  if (value && element->defined) write_found_value(element, value, false);
  return TRUE;
}

extern "C" gboolean wy_event_key_value_set_get_value_type(const WYEventKeyValueSet *key_value_set,
                                                          const gchar *key, const gchar *name_space,
                                                          WYEventValueType *value_type,
                                                          GError **error) noexcept {
  return wy_event_key_value_set_lookup_key(key_value_set, key, name_space, nullptr, value_type,
                                           error);
}

extern "C" gboolean wy_event_key_value_set_remove_key(WYEventKeyValueSet *key_value_set,
                                                      const gchar *key, const gchar *name_space,
                                                      GError **error) noexcept {
  if (!check_set(key_value_set, error)) return FALSE;
  Searched searched(key, name_space);
  if (g_hash_table_remove(key_value_set->table, &searched.pair)) return TRUE;
  return failf(error, WY_EVENT_ERROR_KEY_NOT_FOUND, "The requested key, \"%s\", was no found.",
               wy::printable(key));
}

extern "C" gboolean wy_event_key_value_set_lookup_value_element(WYEventKeyValueSet *key_value_set,
                                                                const NameSpaceKeyPair *pair,
                                                                ValueElement **element,
                                                                GError **error) noexcept {
  ValueElement *found = nullptr;
  gboolean ok = check_set(key_value_set, error);
  if (ok) {
    found = pair ? find(key_value_set, pair) : nullptr;
    ok = found ? TRUE : report_missing(pair, error);
  }
  // The caller may change the element, its tree included, unseen.
  if (found) wy::key_value_set_doubt_trees(key_value_set);
  if (element) *element = found;
  return ok;
}

extern "C" gboolean wy_event_key_value_set_add_nice_names(WYEventKeyValueSet *key_value_set,
                                                          const gchar *key, const gchar *name_space,
                                                          const gchar *key_nice_name,
                                                          const gchar *value_nice_name,
                                                          GError **error) noexcept {
  if (!key) return fail(error, WY_EVENT_ERROR_INVALID_ARGUMENT, "key argument must not be NULL");
  if (!check_set(key_value_set, error)) return FALSE;
  ValueElement *element = find_or_fail(key_value_set, key, name_space, error);
  if (!element) return FALSE;
  value_element_add_key_nice_name(element, key_nice_name);
  value_element_add_value_nice_name(element, value_nice_name);
  return TRUE;
}

extern "C" gboolean wy_event_key_value_set_add_tag(WYEventKeyValueSet *key_value_set,
                                                   const gchar *key, const gchar *name_space,
                                                   const gchar *tag, GError **error) noexcept {
  if (!tag) return fail(error, WY_EVENT_ERROR_INVALID_ARGUMENT, "Tag argument must not be NULL");
  if (!check_set(key_value_set, error)) return FALSE;
  ValueElement *element = find_or_fail(key_value_set, key, name_space, error);
  if (!element) return FALSE;

  // One walk over the tags finds both the tag itself and the mark it would
  // contradict.
  const std::string_view wanted(tag);
  const bool data = wanted == wy::kTagData;
  const gchar *opposite = data ? wy::kTagSource : wanted == wy::kTagSource ? wy::kTagData : nullptr;
  bool held_already = false;
  for (const GList *l = element->tags; l; l = l->next) {
    const auto *held = static_cast<const gchar *>(l->data);
    if (opposite && std::strcmp(held, opposite) == 0)
      return fail(error, WY_EVENT_ERROR_INVALID_ARGUMENT,
                  "A key cannot be marked as both source and data");
    held_already = held_already || std::strcmp(held, tag) == 0;
  }
  if (!held_already)
    element->tags =
        g_list_prepend(element->tags, static_cast<gchar *>(g_memdup2(tag, wanted.size() + 1)));
  if (data) element->is_data = TRUE;
  return TRUE;
}

extern "C" gboolean wy_event_key_value_set_mark_as_source(WYEventKeyValueSet *key_value_set,
                                                          const gchar *key, const gchar *name_space,
                                                          GError **error) noexcept {
  if (!key) return fail(error, WY_EVENT_ERROR_INVALID_ARGUMENT, kKeyMissing);
  return wy_event_key_value_set_add_tag(key_value_set, key, name_space, wy::kTagSource, error);
}

extern "C" gboolean wy_event_key_value_set_mark_as_data(WYEventKeyValueSet *key_value_set,
                                                        const gchar *key, const gchar *name_space,
                                                        GError **error) noexcept {
  if (!key) return fail(error, WY_EVENT_ERROR_INVALID_ARGUMENT, kKeyMissing);
  return wy_event_key_value_set_add_tag(key_value_set, key, name_space, wy::kTagData, error);
}

extern "C" gboolean wy_event_key_value_set_mark_as_user_defined(WYEventKeyValueSet *key_value_set,
                                                                const gchar *key,
                                                                const gchar *name_space,
                                                                const gchar *user_tag,
                                                                GError **error) noexcept {
  if (!key) return fail(error, WY_EVENT_ERROR_INVALID_ARGUMENT, kKeyMissing);
  if (!user_tag)
    return fail(error, WY_EVENT_ERROR_INVALID_ARGUMENT, "User_tag argument must not be NULL");
  // The library sets it on element keys, and receivers take a key that has
  // it for an element.
  if (std::string_view(user_tag) == wy::kTagElement)
    return failf(error, WY_EVENT_ERROR_INVALID_ARGUMENT,
                 "The tag %s is the library's own and cannot be user defined", wy::kTagElement);
  return wy_event_key_value_set_add_tag(key_value_set, key, name_space, user_tag, error);
}

extern "C" gboolean wy_event_key_value_set_lookup_typed_value(
    const WYEventKeyValueSet *key_value_set, const gchar *key, const gchar *name_space,
    WYEventValueType value_type, gpointer value, GError **error) noexcept {
  return lookup_typed(key_value_set, key, name_space, wy::value_type_number(value_type), value,
                      error);
}

extern "C" gboolean wy_event_key_value_set_get_integer(const WYEventKeyValueSet *key_value_set,
                                                       const gchar *key, const gchar *name_space,
                                                       gint32 *value, GError **error) noexcept {
  return lookup_typed(key_value_set, key, name_space, WY_VALUE_TYPE_INT, value, error);
}

extern "C" gboolean wy_event_key_value_set_get_boolean(const WYEventKeyValueSet *key_value_set,
                                                       const gchar *key, const gchar *name_space,
                                                       gboolean *value, GError **error) noexcept {
  return lookup_typed(key_value_set, key, name_space, WY_VALUE_TYPE_BOOL, value, error);
}

extern "C" gboolean wy_event_key_value_set_get_double(const WYEventKeyValueSet *key_value_set,
                                                      const gchar *key, const gchar *name_space,
                                                      gdouble *value, GError **error) noexcept {
  return lookup_typed(key_value_set, key, name_space, WY_VALUE_TYPE_DOUBLE, value, error);
}

extern "C" gboolean wy_event_key_value_set_get_string(const WYEventKeyValueSet *key_value_set,
                                                      const gchar *key, const gchar *name_space,
                                                      gchar **value, GError **error) noexcept {
  return lookup_typed(key_value_set, key, name_space, WY_VALUE_TYPE_STRING, value, error);
}

extern "C" gboolean wy_event_key_value_set_get_element(const WYEventKeyValueSet *key_value_set,
                                                       const gchar *key, const gchar *name_space,
                                                       WYEventElementItem **value,
                                                       GError **error) noexcept {
  return lookup_typed(key_value_set, key, name_space, WY_VALUE_TYPE_ELEMENT, value, error);
}

extern "C" void wy_event_key_value_set_raw_replace(WYEventKeyValueSet *key_value_set,
                                                   const NameSpaceKeyPair *pair,
                                                   const ValueElement *element) noexcept {
  if (!key_value_set || !pair || !element) return;
  put_unchecked(key_value_set, pair->key, pair->name_space, value_element_copy(element));
}

extern "C" WYEventKeyValueSet *wy_event_key_value_set_copy(
    const WYEventKeyValueSet *key_value_set) noexcept {
  if (!key_value_set) return nullptr;
  WYEventKeyValueSet *copy = wy_event_key_value_set_new();
  record_of(copy)->trees_doubted = record_of(key_value_set)->trees_doubted;
  wy::key_value_set_for_each_entry(key_value_set,
                                   [copy](const NameSpaceKeyPair *pair, const ValueElement *e) {
                                     Entry *entry = entry_new(pair->name_space, pair->key);
                                     wy::value_element_copy_into(&entry->element, e);
                                     enter(copy, entry);
                                   });
  return copy;
}

namespace {

// Makes the packed entry that key_value_set_put_packed describes.
Entry *packed_entry(const gchar *key, const gchar *name_space, const ValueElement &from,
                    WYEventElementItem *tree) noexcept {
  gsize tags = 0, text = 0;
  for (const GList *l = from.tags; l; l = l->next, ++tags)
    text += std::strlen(static_cast<const gchar *>(l->data)) + 1;
  if (from.string_value) text += std::strlen(from.string_value) + 1;
  if (from.element_xml) text += std::strlen(from.element_xml) + 1;
  EntryBuilder builder(name_space, key, tags, text);
  ValueElement &element = builder.entry()->element;
  element.int_value = from.int_value;
  element.bool_value = from.bool_value;
  element.double_value = from.double_value;
  if (from.string_value) element.string_value = builder.put(from.string_value);
  element.element_value = tree;
  if (from.element_xml) element.element_xml = builder.put(from.element_xml);
  GList *tail = nullptr;
  for (const GList *l = from.tags; l; l = l->next)
    builder.add_tag(tail, static_cast<const gchar *>(l->data));
  element.key_nice_name = g_strdup(from.key_nice_name);
  element.value_nice_name = g_strdup(from.value_nice_name);
  element.defined = from.defined;
  element.is_data = from.is_data;
  element.value_type = from.value_type;
  return builder.entry();
}

}  // namespace

void wy::key_value_set_put_packed(WYEventKeyValueSet *set, const gchar *key,
                                  const gchar *name_space, const ValueElement &from,
                                  WYEventElementItem *tree) noexcept {
  if (tree) wy::key_value_set_doubt_trees(set);
  // A key that comes again replaces the entry whole.
  Searched searched(key, name_space);
  g_hash_table_remove(set->table, &searched.pair);
  enter(set, packed_entry(key, name_space, from, tree));
}

WYEventKeyValueSet *wy::key_value_set_copy_packed(
    const WYEventKeyValueSet *key_value_set) noexcept {
  WYEventKeyValueSet *copy = wy_event_key_value_set_new();
  record_of(copy)->trees_doubted = record_of(key_value_set)->trees_doubted;
  wy::key_value_set_for_each_entry(key_value_set, [copy](const NameSpaceKeyPair *pair,
                                                         const ValueElement *e) {
    // As value_element_copy: the copy's own text when the copied tree
    // writes another (its attribute tables may list their entries in
    // another order).
    WYEventElementItem *tree =
        e->defined && e->element_value ? wy::element_item_copy_packed(e->element_value) : nullptr;
    ValueElement from = *e;
    GCharPtr own_text;
    if (tree)
      from.element_xml =
          const_cast<gchar *>(wy::element_item_xml_text(tree, e->element_xml, own_text));
    enter(copy, packed_entry(pair->key, pair->name_space, from, tree));
  });
  return copy;
}

extern "C" gboolean wy_event_key_value_set_is_subset(const WYEventKeyValueSet *key_value_set,
                                                     const WYEventKeyValueSet *subset) noexcept {
  if (!key_value_set || !subset) return FALSE;
  return wy::key_value_set_all_entries(
      subset, [&](const NameSpaceKeyPair *pair, const ValueElement *wanted) {
        const ValueElement *held = find(key_value_set, pair);
        return held &&
               wy::value_type_number(held->value_type) == wy::value_type_number(wanted->value_type);
      });
}

extern "C" void wy_event_key_value_set_print(const WYEventKeyValueSet *key_value_set) noexcept {
  if (!key_value_set) return;
  wy::key_value_set_for_each_entry(key_value_set,
                                   [](const NameSpaceKeyPair *pair, const ValueElement *e) {
                                     name_space_key_pair_print(pair);
                                     value_element_print(e);
                                   });
}

// ---------------------------------------------------------------------------
// A send's test against a stored set

wy::DeclaredEntries::DeclaredEntries(const WYEventKeyValueSet *stored,
                                     const WYEventKeyValueSet *sent) noexcept
    : subset_(wy_event_key_value_set_is_subset(stored, sent)) {}

extern "C" gboolean wy_event_key_value_set_update_value(WYEventKeyValueSet *key_value_set,
                                                        const gchar *key, const gchar *name_space,
                                                        gconstpointer value,
                                                        WYEventValueType value_type,
                                                        GError **error) noexcept {
  if (!key) return fail(error, WY_EVENT_ERROR_INVALID_ARGUMENT, kKeyMissing);
  if (!check_set(key_value_set, error)) return FALSE;
  Searched searched(key, name_space);
  ValueElement *stored = find(key_value_set, &searched.pair);
  if (!stored)
    return failf(error, WY_EVENT_ERROR_KEY_NOT_FOUND, "The requested key, \"%s\", was not found.",
                 key);
  const int type = wy::value_type_number(value_type);
  if (wy::value_type_number(stored->value_type) != type)
    return fail(error, WY_EVENT_ERROR_WRONG_TYPE, "The value found is not of the expected type.");
  // The new value in a fresh element, whose value and new tags then go to
  // the stored record, which keeps its other tags, nice names and data flag
  // where they are.
  ValueElement *fresh = checked_element(value, type, key, error);
  if (!fresh) return FALSE;
  for (const GList *l = fresh->tags; l; l = l->next) {
    const auto *tag = static_cast<const gchar *>(l->data);
    if (!value_element_has_tag(stored, tag)) value_element_add_tag(stored, tag);
  }
  // Only the value's fields change hands: the tags and nice names are set
  // aside while the old value is cleared, and fresh leaves with its tags.
  ValueElement kept = *stored;
  stored->tags = nullptr;
  stored->key_nice_name = stored->value_nice_name = nullptr;
  clear_element(entry_of(stored), stored);
  stored->int_value = fresh->int_value;
  stored->bool_value = fresh->bool_value;
  stored->double_value = fresh->double_value;
  stored->string_value = std::exchange(fresh->string_value, nullptr);
  stored->element_value = std::exchange(fresh->element_value, nullptr);
  stored->element_xml = std::exchange(fresh->element_xml, nullptr);
  stored->tags = kept.tags;
  stored->key_nice_name = kept.key_nice_name;
  stored->value_nice_name = kept.value_nice_name;
  stored->defined = fresh->defined;
  stored->is_data = kept.is_data;
  stored->value_type = kept.value_type;
  value_element_free(fresh);
  return TRUE;
}

extern "C" void wy_event_key_value_set_foreach(const WYEventKeyValueSet *key_value_set,
                                               WYEventKeyValueSetForeachFunc func,
                                               gpointer user_data) noexcept {
  if (!key_value_set || !func) return;
  wy::key_value_set_for_each_entry(key_value_set,
                                   [&](const NameSpaceKeyPair *pair, const ValueElement *e) {
                                     func(pair->name_space, pair->key, e->value_type, e, user_data);
                                   });
}
