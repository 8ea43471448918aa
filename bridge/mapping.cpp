/*
 * Turns a set of declared keys and the events that carry them into MQTT topics and JSON payloads.
 * declaration_from_keys comes first: it sorts the keys and builds the topic path from their
 * declared strings. A declaration without such strings needs set_unnamed_path before event_topic
 * can use it. event_topic and event_payload then look up the event's keys by name, so their output
 * follows the declaration's order and not the event's. Nothing is shared between calls; the
 * helpers append to a string the caller owns, with values escaped by append_level for topics and
 * append_json_string for payloads.
 */
#include "mapping.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <tuple>
#include <unordered_map>

#include "wyevent_format.h"
#include "wyevent_guards.h"

namespace wymqtt {
namespace {

// A key's value as event_get_typed_value_at writes it.
union RawValue {
  gint32 int_value;
  gboolean bool_value;
  gdouble double_value;
  const gchar *string_value;
  guint8 bytes[8];
};

// Callers test the result before they look at the union, then read only the member that fits the
// key's type.
bool read_value(const ServiceEvent *event, guint index, RawValue *value) {
  *value = {};
  return event_get_typed_value_at(event, index, value) != FALSE;
}

Role role_of(const ServiceEvent *keys, guint index) {
  // The source tag is tested first, so a key that carries both tags counts as source.
  if (event_has_tag_at(keys, index, wy::kTagSource)) return Role::kSource;
  if (event_has_tag_at(keys, index, wy::kTagData)) return Role::kData;
  return Role::kPlain;
}

void append_double(std::string &out, gdouble d) {
  char buffer[WYEVENT_FORMAT_DOUBLE_MAX];
  // The formatter returns the length it wrote, so the buffer needs no terminator.
  out.append(buffer, wyevent_format_double(buffer, d));
}

// For each key of the declaration, the index of the event's key of that name,
// or -1. Names are unique within a declaration.
std::vector<gint> event_indices(const Declaration &declaration, const ServiceEvent *event) {
  // A key the event lacks keeps -1, which later becomes null in the payload and an empty level in
  // the topic.
  std::vector<gint> indices(declaration.keys.size(), -1);
  const guint count = event_get_key_count(event);
  for (guint i = 0; i < count; i++) {
    const std::string_view name = wy::view(event_get_key_at(event, i));
    const std::string_view name_space = wy::view(event_get_name_space_at(event, i));
    for (gsize k = 0; k < declaration.keys.size(); k++) {
      const Key &key = declaration.keys[k];
      // The first match wins: a slot already filled is skipped, so a second event key of the same
      // name and namespace changes nothing.
      if (indices[k] < 0 && key.name == name && key.name_space == name_space) {
        indices[k] = static_cast<gint>(i);
        break;
      }
    }
  }
  return indices;
}

// The text of a source value in a topic level; "" when unset.
std::string level_text(const Key &key, const ServiceEvent *event, gint index) {
  RawValue value;
  // An unset value still yields a level, an empty one, so topics of one declaration keep the same
  // number of levels. The text returned is raw; source_suffix escapes it.
  if (index < 0 || !read_value(event, static_cast<guint>(index), &value)) return {};
  switch (key.type) {
    case EVENT_TYPE_INT: return std::to_string(value.int_value);
    case EVENT_TYPE_BOOL: return value.bool_value ? "true" : "false";
    case EVENT_TYPE_DOUBLE: {
      std::string text;
      append_double(text, value.double_value);
      return text;
    }
    case EVENT_TYPE_STRING: return std::string(wy::view(value.string_value));
    default: return {};
  }
}

std::string qualified_name(const WYItemData *data) {
  std::string name;
  // A null or empty namespace gives the bare name, without a leading colon.
  if (data->name_space && *data->name_space) name.append(data->name_space).append(":");
  name.append(wy::view(data->name));
  return name;
}

// Namespace declarations are the XML's business, not the reader's.
bool is_xmlns(std::string_view name) {
  return name == "xmlns" || name.starts_with("xmlns:");
}

void append_item(std::string &out, const GNode *node);

// An element's content: its text alone as a JSON string when it has neither
// attributes nor children; else one object of "@attribute" members in name
// order, "#text" for its body, then its children by name in the order they
// first appear, an array where a name repeats.
void append_item(std::string &out, const GNode *node) {
  const auto *data = static_cast<const WYItemData *>(node->data);
  // The views point into the strings of the node's hash table, so they hold only while the tree
  // lives.
  std::vector<std::pair<std::string_view, std::string_view>> attributes;
  if (data->attributes) {
    GHashTableIter it;
    gpointer name, value;
    g_hash_table_iter_init(&it, data->attributes);
    while (g_hash_table_iter_next(&it, &name, &value)) {
      const std::string_view name_view = wy::view(static_cast<const gchar *>(name));
      if (!is_xmlns(name_view))
        attributes.emplace_back(name_view, wy::view(static_cast<const gchar *>(value)));
    }
    // A hash table iterates in no fixed order; sorting makes equal elements give equal text.
    std::sort(attributes.begin(), attributes.end());
  }
  // Tested after the xmlns filter, so an element whose only attributes are namespace declarations
  // still becomes a plain string.
  if (attributes.empty() && !node->children) {
    append_json_string(out, wy::view(data->body));
    return;
  }
  out.push_back('{');
  bool first = true;
  // Writes the comma, the name and the colon; exactly one value has to be appended after each
  // call.
  auto member = [&](std::string_view name) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, name);
    out.push_back(':');
  };
  std::string key;
  for (const auto &[name_view, value_view] : attributes) {
    // An XML name cannot start with '@' or '#', so attributes and the body never collide with a
    // child's member.
    key.assign(1, '@').append(name_view);
    member(key);
    append_json_string(out, value_view);
  }
  // A null body leaves "#text" out, while an empty one is written as "".
  if (data->body) {
    member("#text");
    append_json_string(out, data->body);
  }
  std::vector<std::string> order;
  std::unordered_map<std::string, std::vector<const GNode *>> children;
  for (const GNode *child = node->children; child; child = child->next) {
    std::string name = qualified_name(static_cast<const WYItemData *>(child->data));
    auto &group = children[name];
    // The group is empty only at the first child of that name, which is what records the order.
    // The name is moved only after the map has made its own copy of it.
    if (group.empty()) order.push_back(std::move(name));
    group.push_back(child);
  }
  for (const std::string &name : order) {
    const auto &group = children[name];
    member(name);
    // Children a, b, a come out as {"a":[first,third],"b":second}. The shape depends on the count,
    // so a reader has to expect a single value as well as an array.
    if (group.size() == 1) {
      append_item(out, group.front());
      continue;
    }
    out.push_back('[');
    for (gsize i = 0; i < group.size(); i++) {
      if (i) out.push_back(',');
      append_item(out, group[i]);
    }
    out.push_back(']');
  }
  out.push_back('}');
}

void append_element(std::string &out, const gchar *xml) {
  wy::ItemPtr tree(wy_event_element_item_parse_xml(xml));
  if (!tree) {
    // Text the parser refuses still reaches the subscriber, as text.
    append_json_string(out, wy::view(xml));
    return;
  }
  // The root's name becomes the one member of an outer object: a root A with only the text 5 gives
  // {"A":"5"}.
  out.push_back('{');
  append_json_string(out, qualified_name(static_cast<const WYItemData *>(tree->data)));
  out.push_back(':');
  append_item(out, tree.get());
  out.push_back('}');
}

void append_json_value(std::string &out, const Key &key, const ServiceEvent *event, gint index) {
  RawValue value;
  // A missing or unreadable key is written as null rather than left out, since event_payload has
  // already written the member's name and colon.
  if (index < 0 || !read_value(event, static_cast<guint>(index), &value)) {
    out.append("null");
    return;
  }
  switch (key.type) {
    case EVENT_TYPE_INT: out.append(std::to_string(value.int_value)); break;
    case EVENT_TYPE_BOOL: out.append(value.bool_value ? "true" : "false"); break;
    case EVENT_TYPE_DOUBLE:
      // JSON has no NaN or infinities.
      if (std::isfinite(value.double_value))
        append_double(out, value.double_value);
      else
        out.append("null");
      break;
    case EVENT_TYPE_STRING:
      // A null string becomes null; an empty plain string stays "", so a subscriber can tell the
      // two apart.
      if (!value.string_value)
        out.append("null");
      else if (key.element)
        append_element(out, value.string_value);
      else
        append_json_string(out, value.string_value);
      break;
    default: out.append("null"); break;
  }
}

// A time_us of zero or more replaces the event's own timestamp; a negative one keeps it.
void append_utc_time(std::string &out, const ServiceEvent *event, gint64 time_us) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GTimeVal stamp = event_get_timestamp(event);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (time_us >= 0) {
    // 1500000 splits into 1 second and 500000 microseconds, written as
    // "1970-01-01T00:00:01.500000Z".
    stamp.tv_sec = static_cast<glong>(time_us / G_USEC_PER_SEC);
    stamp.tv_usec = static_cast<glong>(time_us % G_USEC_PER_SEC);
  }
  const time_t seconds = static_cast<time_t>(stamp.tv_sec);
  struct tm utc = {};
  char text[64];
  // gmtime_r fails when the year does not fit; the epoch then stands in, so the member stays a
  // well-formed time.
  if (!gmtime_r(&seconds, &utc) || !std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc)) {
    std::strcpy(text, "1970-01-01T00:00:00");
  }
  out.push_back('"');
  out.append(text);
  // Whole seconds carry no fraction, and the range check keeps the fraction at six digits.
  if (stamp.tv_usec > 0 && stamp.tv_usec < G_USEC_PER_SEC) {
    char fraction[16];
    g_snprintf(fraction, sizeof fraction, ".%06ld", static_cast<long>(stamp.tv_usec));
    out.append(fraction);
  }
  out.append("Z\"");
}

// Walks s character by character: ascii(byte) for each ASCII byte,
// wide(begin, end, character) for each longer UTF-8 character, invalid(byte)
// for each byte that starts none.
template <class Ascii, class Wide, class Invalid>
void for_each_char(std::string_view s, Ascii ascii, Wide wide, Invalid invalid) {
  const gchar *p = s.data();
  const gchar *const end = s.data() + s.size();
  while (p < end) {
    const auto c = static_cast<guchar>(*p);
    if (c < 0x80) {
      ascii(c);
      p++;
      continue;
    }
    // GLib returns -1 for a malformed sequence and -2 for one cut off by the end. Either way the
    // walk moves on by a single byte, so it picks up again at the next good character. A text
    // ending in the bytes E2 82 calls invalid twice.
    const gunichar u = g_utf8_get_char_validated(p, end - p);
    if (u == static_cast<gunichar>(-1) || u == static_cast<gunichar>(-2)) {
      invalid(c);
      p++;
      continue;
    }
    const gchar *next = g_utf8_next_char(p);
    wide(p, next, u);
    p = next;
  }
}

void append_hex(std::string &out, const gchar *lead, guchar c, const gchar *digits) {
  out.append(lead);
  out.push_back(digits[c >> 4]);
  out.push_back(digits[c & 0xf]);
}

}  // namespace

void append_json_string(std::string &out, std::string_view s) {
  out.push_back('"');
  for_each_char(
      s,
      [&out](guchar c) {
        switch (c) {
          case '"': out.append("\\\""); break;
          case '\\': out.append("\\\\"); break;
          case '\n': out.append("\\n"); break;
          case '\r': out.append("\\r"); break;
          case '\t': out.append("\\t"); break;
          default:
            if (c < 0x20)
              append_hex(out, "\\u00", c, "0123456789abcdef");
            else
              out.push_back(static_cast<char>(c));
        }
      },
      [&out](const gchar *begin, const gchar *end, gunichar) { out.append(begin, end); },
      [&out](guchar) { out.append("\\ufffd"); });
  out.push_back('"');
}

// Appends value as exactly one topic level, percent-encoding byte by byte: U+0085 becomes %C2%85,
// and a byte that is not UTF-8 is encoded the same way. The 0xfffe mask catches the last two code
// points of each plane, such as U+FFFE and U+1FFFF.
void append_level(std::string &topic, std::string_view value) {
  static constexpr const gchar kDigits[] = "0123456789ABCDEF";
  auto escape = [&topic](guchar c) { append_hex(topic, "%", c, kDigits); };
  // Marks where this level begins, because '&' is special only as a level's first character: "&x"
  // becomes "%26x" and "a&b" stays.
  const gsize start = topic.size();
  for_each_char(
      value,
      [&](guchar c) {
        // '/' would split the level, '+' and '#' are MQTT wildcards, and '%' has to be escaped for
        // the encoding to be reversible.
        if (c < 0x20 || c == 0x7f || c == '%' || c == '/' || c == '+' || c == '#' ||
            (c == '&' && topic.size() == start))
          escape(c);
        else
          topic.push_back(static_cast<char>(c));
      },
      [&](const gchar *begin, const gchar *end, gunichar u) {
        // The C1 controls, which MQTT advises against, and the noncharacters,
        // which brokers refuse.
        if (u <= 0x9f || (u >= 0xfdd0 && u <= 0xfdef) || (u & 0xfffe) == 0xfffe)
          for (; begin < end; begin++) escape(static_cast<guchar>(*begin));
        else
          topic.append(begin, end);
      },
      escape);
}

// Orders names with their digit runs compared as numbers, so "Topic2" comes before "Topic10";
// other characters compare by byte.
bool natural_less(std::string_view a, std::string_view b) {
  gsize i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (g_ascii_isdigit(a[i]) && g_ascii_isdigit(b[j])) {
      // Returns the digits without leading zeros and moves the index past them: "007" gives "7"
      // and "0" gives an empty run.
      auto run = [](std::string_view s, gsize &k) {
        while (k < s.size() && s[k] == '0') k++;
        const gsize from = k;
        while (k < s.size() && g_ascii_isdigit(s[k])) k++;
        return s.substr(from, k - from);
      };
      const std::string_view x = run(a, i), y = run(b, j);
      // Without leading zeros the longer run is the larger number, so no conversion is needed and
      // a run of any length cannot overflow.
      if (x.size() != y.size()) return x.size() < y.size();
      if (x != y) return x < y;
      continue;
    }
    if (a[i] != b[j]) return static_cast<guchar>(a[i]) < static_cast<guchar>(b[j]);
    i++;
    j++;
  }
  // At least one side is used up here, so the one with nothing left goes first: "a" before "a1".
  if ((a.size() - i) != (b.size() - j)) return a.size() - i < b.size() - j;
  return a < b;  // "a01" and "a1": still one order
}

namespace {

// The application's own name: the producer's name without " Producer", or
// the program's when the application gave none.
std::string application_of(std::string_view producer, std::string_view program) {
  constexpr std::string_view kSuffix = " Producer";
  constexpr std::string_view kUnnamed = "External application:";
  // The suffix goes before the empty test, so a producer named just " Producer" also falls back to
  // the program's name.
  if (producer.ends_with(kSuffix)) producer.remove_suffix(kSuffix.size());
  if (producer.starts_with(kUnnamed) || producer.empty())
    return std::string(program.empty() ? "application" : program);
  return std::string(producer);
}

// A topic value as Profile M writes it: the ONVIF namespace is the default
// one and goes; any other stays as "alias:name".
std::string_view local_level(std::string_view value) {
  constexpr std::string_view kOnvif = "tns1:";
  // "tns1:Device" gives "Device". The result is a view into the argument and must not outlive it.
  return value.starts_with(kOnvif) ? value.substr(kOnvif.size()) : value;
}

}  // namespace

Declaration declaration_from_keys(guint id, std::string_view producer, guint pid, bool stateful,
                                  const ServiceEvent *keys, std::string_view program) {
  Declaration declaration;
  declaration.id = id;
  declaration.producer = producer;
  declaration.pid = pid;
  declaration.stateful = stateful;
  // Escaped as one level, so an application named "A/B" becomes "A%2FB" and cannot add a level to
  // the path.
  append_level(declaration.application, application_of(producer, program));

  // Keeps the declared value beside its key through the sort; only the key goes into the
  // declaration.
  struct Found {
    Key key;
    std::string declared;  // a plain string key's declared value
    bool has_declared = false;
  };
  std::vector<Found> found;
  const guint count = event_get_key_count(keys);
  found.reserve(count);
  for (guint i = 0; i < count; i++) {
    Found f;
    f.key.name_space = wy::view(event_get_name_space_at(keys, i));
    f.key.name = wy::view(event_get_key_at(keys, i));
    f.key.type = event_get_type_at(keys, i);
    f.key.role = role_of(keys, i);
    f.key.element = f.key.type == EVENT_TYPE_STRING && event_has_tag_at(keys, i, wy::kTagElement);
    RawValue value;
    // Only plain string keys with a value and no element tag become levels of the path; other keys
    // are still kept in the declaration.
    if (f.key.role == Role::kPlain && f.key.type == EVENT_TYPE_STRING && !f.key.element &&
        read_value(keys, i, &value) && value.string_value) {
      f.declared = value.string_value;
      f.has_declared = true;
    }
    found.push_back(std::move(f));
  }
  // Fixes the order of payload members and source levels, whatever order the keys were declared
  // in.
  std::stable_sort(found.begin(), found.end(), [](const Found &a, const Found &b) {
    return std::tie(a.key.name_space, a.key.name) < std::tie(b.key.name_space, b.key.name);
  });

  // The local topic's levels in the natural order of their keys' names.
  std::vector<const Found *> plain;
  // These pointers rely on found neither growing nor being reordered from here on.
  for (const Found &f : found)
    if (f.has_declared) plain.push_back(&f);
  // A second order is needed because the byte order above puts "Topic10" before "Topic2", which
  // would swap the levels of the path.
  std::stable_sort(plain.begin(), plain.end(), [](const Found *a, const Found *b) {
    if (a->key.name_space != b->key.name_space) return a->key.name_space < b->key.name_space;
    return natural_less(a->key.name, b->key.name);
  });
  declaration.named = !plain.empty();
  // Declared values "tns1:Device" and "my:Door" give the path "Device/my:Door".
  for (const Found *f : plain) {
    if (f != plain.front()) declaration.path.push_back('/');
    append_level(declaration.path, local_level(f->declared));
  }
  declaration.keys.reserve(found.size());
  // Moving the keys empties the entries that plain points to, so this has to come after the path
  // is built.
  for (Found &f : found) declaration.keys.push_back(std::move(f.key));
  return declaration;
}

void set_unnamed_path(Declaration &declaration, guint own_id) {
  declaration.own_id = own_id;
  // The application is already escaped, and escaping it again would turn its '%' into "%25". "Foo"
  // with id 7 gives "Foo/7".
  declaration.path = declaration.application + "/" + std::to_string(own_id);
}

// Keeps a ready suffix and payload when the declaration itself carries values. It needs each
// source key set and at least one data key set; otherwise the declaration is left as it was.
void set_declared_state(Declaration &declaration, const ServiceEvent *keys, gint64 now_us) {
  const std::vector<gint> indices = event_indices(declaration, keys);
  bool any_data = false;
  for (gsize k = 0; k < declaration.keys.size(); k++) {
    const Key &key = declaration.keys[k];
    if (key.role == Role::kPlain) continue;
    RawValue value;
    // Zero and false count as set; only a missing key, a failed read or a null string does not.
    const bool set = indices[k] >= 0 && read_value(keys, static_cast<guint>(indices[k]), &value) &&
                     (key.type != EVENT_TYPE_STRING || value.string_value);
    // Without this source value the suffix would have an empty level and name no real source.
    if (key.role == Role::kSource && !set) return;
    any_data = any_data || set;
  }
  if (!any_data) return;
  declaration.has_declared_state = true;
  declaration.declared_suffix = source_suffix(declaration, keys);
  declaration.declared_payload = event_payload(declaration, keys, now_us);
}

std::string source_suffix(const Declaration &declaration, const ServiceEvent *event) {
  std::string suffix;
  const std::vector<gint> indices = event_indices(declaration, event);
  bool first = true;
  for (gsize k = 0; k < declaration.keys.size(); k++) {
    if (declaration.keys[k].role != Role::kSource) continue;
    // The '&' marks where the source levels begin: values 1 and 2 give "/&1/2". A declaration
    // without source keys gives an empty suffix.
    suffix.append(first ? "/&" : "/");
    first = false;
    append_level(suffix, level_text(declaration.keys[k], event, indices[k]));
  }
  return suffix;
}

std::string topic_root(std::string_view prefix) {
  std::string topic;
  // The prefix is added unescaped, so slashes in it remain level separators.
  if (!prefix.empty()) topic.append(prefix).push_back('/');
  return topic.append("onvif-ej/");
}

std::string event_topic(std::string_view prefix, const Declaration &declaration,
                        const ServiceEvent *event) {
  // With prefix "site", path "Device/Port" and source value 1 this gives
  // "site/onvif-ej/Device/Port/&1".
  return topic_root(prefix).append(declaration.path).append(source_suffix(declaration, event));
}

std::string event_payload(const Declaration &declaration, const ServiceEvent *event,
                          gint64 time_us) {
  const std::vector<gint> indices = event_indices(declaration, event);
  std::string out;
  out.reserve(128);
  out.append("{\"UtcTime\":");
  append_utc_time(out, event, time_us);
  // One pass per role writes both objects even when they have no members; plain keys match neither
  // and appear only through the path.
  for (const Role role : {Role::kSource, Role::kData}) {
    out.append(role == Role::kSource ? ",\"Source\":{" : ",\"Data\":{");
    bool first = true;
    for (gsize k = 0; k < declaration.keys.size(); k++) {
      const Key &key = declaration.keys[k];
      if (key.role != role) continue;
      if (!first) out.push_back(',');
      first = false;
      append_json_string(out, key.name);
      out.push_back(':');
      // The indices run parallel to declaration.keys, so k serves for both.
      append_json_value(out, key, event, indices[k]);
    }
    out.push_back('}');
  }
  out.push_back('}');
  return out;
}

// The status topic sits beside the "onvif-ej" root and not under it, so a wildcard subscription to
// the events does not receive it. "site" gives "site/status", and an empty prefix gives "status".
std::string status_topic(std::string_view prefix) {
  std::string topic(prefix);
  if (!topic.empty()) topic.push_back('/');
  return topic.append("status");
}

}  // namespace wymqtt
