/*
 * Turns the JSON payload of an inbound MQTT message into an InboundEvent with typed, sorted keys.
 * A payload passes a length limit, a UTF-8 check and a strict grammar check before json-glib
 * parses it; the tree is then read for the time, the Source keys and the Data keys. A key whose
 * value is an object is written out as XML and tried on the service's own parser. The later steps
 * lean on the earlier ones, so their order matters. Errors come back as text with a false result.
 */
#include "inbound.h"

#include <json-glib/json-glib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <unordered_set>

#include "wyevent_guards.h"

namespace wymqtt {
namespace {

using ParserPtr = std::unique_ptr<JsonParser, wy::Deleter<g_object_unref>>;

// A strict check of JSON's grammar (RFC 8259) and of the nesting depth,
// before json-glib sees the text: json-glib parses recursively, and some of
// its error paths leak what they had built (json-glib 1.6), so it is only
// ever handed text that parses.
class Syntax {
 public:
  // Members are initialised in the order they are declared, so begin_, p_ and end_ have to stay in
  // that order: each is computed from the one before.
  Syntax(std::string_view text, guint depth)
      : begin_(text.data()), p_(begin_), end_(p_ + text.size()), max_(depth) {}

  // "" when the text is one JSON value, else what is wrong.
  std::string check() {
    space();
    // A specific message in problem_ wins; otherwise the byte where the scan stopped is reported.
    // In `{"a":1} x` the value is fine, but the x at byte 8 is left over.
    const bool ok = value(0);
    if (!problem_.empty()) return problem_;
    space();
    if (ok && p_ == end_) return {};
    return "payload is not JSON (at byte " + std::to_string(p_ - begin_) + ")";
  }

 private:
  void space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) p_++;
  }
  // Moves on only when c matches, so callers can try alternatives one after another.
  bool take(char c) {
    if (p_ < end_ && *p_ == c) {
      p_++;
      return true;
    }
    return false;
  }
  bool digits() {
    const char *start = p_;
    while (p_ < end_ && g_ascii_isdigit(*p_)) p_++;
    // At least one digit is required, which refuses "1." and "1e".
    return p_ > start;
  }
  // Does not look at what follows. In "truex" the x is caught by the caller, which expects a
  // comma, a closing bracket or the end.
  bool literal(std::string_view word) {
    if (static_cast<gsize>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
      return false;
    p_ += word.size();
    return true;
  }
  // A number the event service can carry: an integer within 32 bits, or a
  // finite double.
  bool number() {
    const char *start = p_;
    take('-');
    // A leading zero stands alone: "01" stops after the 0, and the caller then stumbles over the
    // 1.
    if (!take('0') && !digits()) return false;
    bool integer = true;
    if (take('.')) {
      integer = false;
      if (!digits()) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      p_++;
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    // Copied because GLib's number functions need a terminating NUL, which the payload may lack.
    const std::string text(start, p_);
    if (integer) {
      gint64 value;
      // Applies to numbers without fraction or exponent: 2147483648 is refused, while 2147483648.0
      // goes on as a double.
      if (!g_ascii_string_to_signed(text.c_str(), 10, G_MININT32, G_MAXINT32, &value, nullptr))
        return refuse("integer " + shown(text) + " does not fit 32 bits");
    } else if (!std::isfinite(g_ascii_strtod(text.c_str(), nullptr))) {
      // A number such as 1e400 overflows to infinity and ends up here.
      return refuse("number " + shown(text) + " is not finite as a double");
    }
    return true;
  }
  bool refuse(std::string why) {
    problem_ = std::move(why);
    return false;
  }
  // Keeps a long name or number from filling the error message.
  static std::string shown(const std::string &text) {
    return text.size() <= 40 ? text : text.substr(0, 40) + "...";
  }
  // Four hex digits after "\\u".
  bool hex4(guint *code) {
    if (end_ - p_ < 4) return false;
    *code = 0;
    for (int i = 0; i < 4; i++, p_++) {
      if (!g_ascii_isxdigit(*p_)) return false;
      *code = *code * 16 + static_cast<guint>(g_ascii_xdigit_value(*p_));
    }
    return true;
  }
  // A string, decoded into *text when asked (member names, to find twins).
  bool string(std::string *text = nullptr) {
    if (!take('"')) return false;
    while (p_ < end_) {
      // Unsigned, so that the bytes of UTF-8 letters, 0x80 and up, are not negative and mistaken
      // for control characters.
      const auto c = static_cast<guchar>(*p_++);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') {
        if (text) text->push_back(static_cast<char>(c));
        continue;
      }
      if (p_ == end_) return false;
      const char e = *p_++;
      if (e != 'u') {
        // strchr also finds the terminating NUL of its list, so a NUL after the backslash needs
        // the extra test.
        if (!std::strchr("\"\\/bfnrt", e) || !e) return false;
        if (text)
          text->push_back(e == 'b'   ? '\b'
                          : e == 'f' ? '\f'
                          : e == 'n' ? '\n'
                          : e == 'r' ? '\r'
                          : e == 't' ? '\t'
                                     : e);
        continue;
      }
      guint code;
      if (!hex4(&code)) return false;
      // The service's strings end at a NUL: one inside would cut them.
      if (code == 0) return refuse("a string holds \\u0000");
      // Surrogates only in pairs.
      if (code >= 0xdc00 && code <= 0xdfff) return false;
      if (code >= 0xd800 && code <= 0xdbff) {
        guint low;
        // The order matters: low is read only after hex4 has set it.
        if (!(take('\\') && take('u') && hex4(&low) && low >= 0xdc00 && low <= 0xdfff))
          return false;
        code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
      }
      if (text) {
        gchar utf8[8];
        // g_unichar_to_utf8 writes no NUL and returns the length, at most 6 bytes.
        text->append(utf8, static_cast<gsize>(g_unichar_to_utf8(code, utf8)));
      }
    }
    // The text ended before the closing quote.
    return false;
  }
  bool value(guint depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
      case '[': {
        // depth counts the brackets already open, so with a limit of 1 `[1]` passes and `[[1]]`
        // does not. This bounds the recursion here and, later, json-glib's.
        if (depth + 1 > max_) {
          problem_ = "payload nests deeper than " + std::to_string(max_);
          return false;
        }
        const char close = *p_ == '{' ? '}' : ']';
        const bool object = close == '}';
        p_++;
        space();
        // Empty containers are settled here. Past this point an element must follow, at the start
        // and after every comma, so `[1,]` fails.
        if (take(close)) return true;
        // json-glib keeps the last of two members of one name: twins are
        // refused instead of one of them lost.
        std::unordered_set<std::string> names;
        do {
          space();
          if (object) {
            std::string name;
            if (!string(&name)) return false;
            if (!names.insert(name).second)
              return refuse("member \"" + shown(name) + "\" occurs twice in one object");
            space();
            if (!take(':')) return false;
            space();
          }
          if (!value(depth + 1)) return false;
          space();
        } while (take(','));
        return take(close);
      }
      case '"': return string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  const char *const begin_;
  const char *p_;
  const char *const end_;
  const guint max_;
  std::string problem_;
};

bool failed(std::string *error, std::string message) {
  *error = std::move(message);
  return false;
}

// A scalar member as attribute or body text.
bool scalar_text(JsonNode *node, std::string *text) {
  // Turns away null, arrays and objects.
  if (!JSON_NODE_HOLDS_VALUE(node)) return false;
  const GType type = json_node_get_value_type(node);
  if (type == G_TYPE_STRING) {
    *text = wy::view(json_node_get_string(node));
  } else if (type == G_TYPE_BOOLEAN) {
    *text = json_node_get_boolean(node) ? "true" : "false";
  } else if (type == G_TYPE_INT64) {
    *text = std::to_string(json_node_get_int(node));
  } else {
    // Independent of the locale, always with a dot, and precise enough to read the same double
    // back: 0.1 becomes 0.10000000000000001.
    char buffer[G_ASCII_DTOSTR_BUF_SIZE];
    *text = g_ascii_dtostr(buffer, sizeof buffer, json_node_get_double(node));
  }
  return true;
}

// A name that can stand in a tag as it is: none of the characters that end
// a name or a tag, so that the XML written has the JSON's shape. What else
// XML asks of a name the service's parser checks afterwards.
bool is_tag_name(std::string_view name) {
  if (name.empty()) return false;
  // The blank test comes first and also covers NUL, which strchr would otherwise find at the end
  // of its list.
  for (const char c : name)
    if (static_cast<guchar>(c) <= 0x20 || std::strchr("<>&\"'=/!?", c)) return false;
  return true;
}

void append_escaped(std::string &xml, std::string_view text) {
  // Without escaping, a "<" or a quote in a value could end the text or attribute and change the
  // element's structure.
  wy::GCharPtr escaped(g_markup_escape_text(text.data(), static_cast<gssize>(text.size())));
  xml.append(escaped.get());
}

// Declared ahead because elements and their contents call each other. Syntax has bounded the depth
// of that recursion.
bool append_element(std::string &xml, std::string_view name, JsonNode *content, std::string *error);

// The content of one element, the inverse of what the bridge publishes:
// "@name" attributes, "#text" body, other members children (an array for a
// repeated name, a plain value for a child that only has a body).
bool append_content(std::string &xml, std::string_view name, JsonObject *object,
                    std::string *error) {
  // The name is not checked here; append_element has done so before it calls.
  xml.append("<").append(name);
  std::string body;
  bool has_body = false;
  // Children wait until all members are seen, as the start tag has to be finished first.
  // `{"b":1,"@a":"x"}` in n gives <n a="x"><b>1</b></n>. The views stay valid because the names
  // belong to the object, not to the list.
  std::vector<std::pair<std::string_view, JsonNode *>> children;
  g_autoptr(GList) members = json_object_get_members(object);
  for (GList *l = members; l; l = l->next) {
    const std::string_view member = static_cast<const gchar *>(l->data);
    JsonNode *node = json_object_get_member(object, static_cast<const gchar *>(l->data));
    std::string text;
    if (member.starts_with('@')) {
      if (!is_tag_name(member.substr(1)) || !scalar_text(node, &text))
        return failed(error, "attribute \"" + std::string(member) + "\" of element " +
                                 std::string(name) + " is not a name with a plain value");
      xml.append(" ").append(member.substr(1)).append("=\"");
      append_escaped(xml, text);
      xml.append("\"");
    } else if (member == "#text") {
      if (!scalar_text(node, &body))
        return failed(error, "the #text of element " + std::string(name) + " is not a plain value");
      has_body = true;
    } else {
      children.emplace_back(member, node);
    }
  }
  if (has_body && !children.empty())
    return failed(error, "element " + std::string(name) + " has both a #text and children");
  xml.append(">");
  if (has_body) append_escaped(xml, body);
  for (const auto &[child, node] : children) {
    // One element per item, so "b":[1,2] gives <b>1</b><b>2</b> and an empty array gives nothing.
    // An array inside an array is refused by append_element.
    if (JSON_NODE_HOLDS_ARRAY(node)) {
      JsonArray *array = json_node_get_array(node);
      for (guint i = 0; i < json_array_get_length(array); i++)
        if (!append_element(xml, child, json_array_get_element(array, i), error)) return false;
    } else if (!append_element(xml, child, node, error)) {
      return false;
    }
  }
  xml.append("</").append(name).append(">");
  return true;
}

// Checks the name for every element, the root included, then writes an object through
// append_content and a plain value as the body. On failure xml may hold a partial element, so the
// caller has to drop it.
bool append_element(std::string &xml, std::string_view name, JsonNode *content,
                    std::string *error) {
  if (!is_tag_name(name))
    return failed(error, "element name \"" + std::string(name) + "\" is not a name");
  if (JSON_NODE_HOLDS_OBJECT(content))
    return append_content(xml, name, json_node_get_object(content), error);
  std::string text;
  if (!scalar_text(content, &text))
    return failed(error, "element " + std::string(name) + " is neither an object nor a value");
  xml.append("<").append(name).append(">");
  append_escaped(xml, text);
  xml.append("</").append(name).append(">");
  return true;
}

bool read_key(std::string_view name, JsonNode *node, Role role, InboundKey *key,
              std::string *error) {
  key->name = name;
  key->role = role;
  if (JSON_NODE_HOLDS_OBJECT(node)) {
    JsonObject *object = json_node_get_object(node);
    // An XML document has a single root. The check also guarantees that the list below is not
    // empty when its first entry is read.
    if (json_object_get_size(object) != 1)
      return failed(error, "key " + std::string(name) +
                               ": an element value is an object with one member, its root");
    g_autoptr(GList) members = json_object_get_members(object);
    const auto *root = static_cast<const gchar *>(members->data);
    if (!append_element(key->text, root, json_object_get_member(object, root), error))
      return failed(error, "key " + std::string(name) + ": " + *error);
    // The service's parser has the last word on names and structure.
    wy::ItemPtr tree(wy_event_element_item_parse_xml(key->text.c_str()));
    if (!tree) return failed(error, "key " + std::string(name) + ": not a valid element");
    key->type = EVENT_TYPE_STRING;
    key->element = true;
    return true;
  }
  if (!JSON_NODE_HOLDS_VALUE(node))
    return failed(error, "key " + std::string(name) + ": arrays are not supported");
  const GType type = json_node_get_value_type(node);
  if (type == G_TYPE_STRING) {
    key->type = EVENT_TYPE_STRING;
    key->text = wy::view(json_node_get_string(node));
  } else if (type == G_TYPE_BOOLEAN) {
    key->type = EVENT_TYPE_BOOL;
    key->bool_value = json_node_get_boolean(node);
  } else if (type == G_TYPE_INT64 && json_node_get_int(node) >= G_MININT32 &&
             json_node_get_int(node) <= G_MAXINT32) {
    key->type = EVENT_TYPE_INT;
    key->int_value = static_cast<gint32>(json_node_get_int(node));
  } else {
    // Reals, and integers too large for the service's 32 bits.
    key->type = EVENT_TYPE_DOUBLE;
    key->double_value = json_node_get_double(node);
  }
  return true;
}

bool read_group(JsonObject *root, const gchar *group, Role role, InboundEvent *event,
                std::string *error) {
  JsonNode *node = json_object_get_member(root, group);
  // A missing or null group counts as empty, so a payload may carry just one of Source and Data,
  // or neither.
  if (!node || JSON_NODE_HOLDS_NULL(node)) return true;
  if (!JSON_NODE_HOLDS_OBJECT(node)) return failed(error, std::string(group) + " is not an object");
  JsonObject *object = json_node_get_object(node);
  g_autoptr(GList) members = json_object_get_members(object);
  for (GList *l = members; l; l = l->next) {
    const auto *name = static_cast<const gchar *>(l->data);
    JsonNode *value = json_object_get_member(object, name);
    // Tested before the null check, so a nameless key is an error even when its value would be
    // skipped.
    if (!*name) return failed(error, std::string(group) + " has a key without a name");
    // A null value drops the key; it does not become an empty string.
    if (JSON_NODE_HOLDS_NULL(value)) continue;
    InboundKey key;
    if (!read_key(name, value, role, &key, error)) return false;
    event->keys.push_back(std::move(key));
  }
  return true;
}

// The time is optional: when it is absent or null, has_time keeps its default and the call
// succeeds.
bool read_time(JsonObject *root, InboundEvent *event, std::string *error) {
  JsonNode *node = json_object_get_member(root, "UtcTime");
  if (!node || JSON_NODE_HOLDS_NULL(node)) return true;
  // Anything but a string gives a null text here, and so the same error as a malformed time.
  const gchar *text = JSON_NODE_HOLDS_VALUE(node) && json_node_get_value_type(node) == G_TYPE_STRING
                          ? json_node_get_string(node)
                          : nullptr;
  g_autoptr(GTimeZone) utc = g_time_zone_new_utc();
  // UTC applies only to a text without an offset; one ending in +02:00 is converted by its own.
  g_autoptr(GDateTime) time = text ? g_date_time_new_from_iso8601(text, utc) : nullptr;
  if (!time) return failed(error, "UtcTime is not an ISO 8601 time");
  event->has_time = true;
  // Whole seconds; the fraction is kept apart in microseconds.
  event->seconds = g_date_time_to_unix(time);
  event->microseconds = g_date_time_get_microsecond(time);
  return true;
}

}  // namespace

// A function of its own, so that a length can be judged without a payload at hand. The limit
// itself is still allowed.
bool inbound_length_ok(gsize length, std::string *error) {
  if (length <= kMaxInboundPayload) return true;
  return failed(error, "payload of " + std::to_string(length) + " bytes is over the limit of " +
                           std::to_string(kMaxInboundPayload));
}

bool parse_inbound(std::string_view payload, InboundEvent *event, std::string *error) {
  *event = {};
  // The cheap length test comes first, so an oversized payload is not scanned at all.
  if (!inbound_length_ok(payload.size(), error)) return false;
  if (!g_utf8_validate(payload.data(), static_cast<gssize>(payload.size()), nullptr))
    return failed(error, "payload is not UTF-8");
  if (std::string problem = Syntax(payload, kMaxInboundDepth).check(); !problem.empty())
    return failed(error, std::move(problem));
  ParserPtr parser(json_parser_new_immutable());
  g_autoptr(GError) parse_error = nullptr;
  if (!json_parser_load_from_data(parser.get(), payload.data(), static_cast<gssize>(payload.size()),
                                  &parse_error))
    return failed(error, std::string("payload is not JSON: ") + parse_error->message);
  // The nodes belong to the parser, which lives until the return; what the event needs is copied
  // out of them before that.
  JsonNode *root = json_parser_get_root(parser.get());
  if (!root || !JSON_NODE_HOLDS_OBJECT(root)) return failed(error, "payload is not a JSON object");
  JsonObject *object = json_node_get_object(root);
  // Stops at the first failure, so after a false return event may be partly filled.
  if (!read_time(object, event, error) ||
      !read_group(object, "Source", Role::kSource, event, error) ||
      !read_group(object, "Data", Role::kData, event, error))
    return false;

  // Sorting puts equal names side by side for the loop below and gives inbound_shape an order that
  // does not depend on the JSON's.
  std::sort(event->keys.begin(), event->keys.end(),
            [](const InboundKey &a, const InboundKey &b) { return a.name < b.name; });
  for (gsize i = 0; i < event->keys.size(); i++) {
    const std::string &name = event->keys[i].name;
    if (name == kTopicKey)
      return failed(error, "key " + name + " is the bridge's own, the message's topic");
    // Syntax has already refused twins within one object, so a pair found here has one key in
    // Source and the other in Data.
    if (i > 0 && event->keys[i - 1].name == name)
      return failed(error, "key " + name + " occurs twice");
  }
  return true;
}

// Describes the keys without their values, so two events have equal shapes when names, roles,
// types and element flags agree. It relies on the sorted order that parse_inbound leaves.
std::string inbound_shape(const InboundEvent &event) {
  std::string shape;
  for (const InboundKey &key : event.keys) {
    shape.push_back(key.role == Role::kSource ? 's' : 'd');
    shape.push_back(static_cast<char>('0' + key.type));
    shape.push_back(key.element ? 'e' : '-');
    shape.append(key.name);
    // Ends the name without ambiguity, as Syntax lets no NUL into a string.
    shape.push_back('\0');
  }
  return shape;
}

}  // namespace wymqtt
