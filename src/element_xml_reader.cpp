// A reader for element XML in exactly the form that the library's own writer
// produces, building element items as it goes: no parser callbacks, no
// intermediate tree, and one pass over the text.
//
// The form: a start tag "<" name, then for each attribute one space, its
// name, "=\"", its value and "\""; then "/>", or ">" followed by either a
// body or the child elements back to back, and the close tag of the same
// name. Names are ASCII: a letter or "_", then letters, digits, "_", "."
// and "-"; an element name may carry one prefix before a colon, and an
// attribute name any colons after its first character. Bodies and values are
// valid UTF-8 without control characters other than tab and line feed in
// bodies, with "<", "&" (and '"' in values) written as one of the references
// the writer uses. No white space, declaration, comment or CDATA section
// stands anywhere, and nothing follows the root.
//
// Text in that form is a subset of what the platform's parser reads, and
// for it the tree is the same; on anything else, including text the
// parser would refuse, the reader gives up and leaves the text to the
// parser. So whatever it returns, the result of parsing is unchanged.
#include "element_xml_reader.h"

#include <array>
#include <cstring>
#include <string_view>

#include "private.h"
#include "wy_event_element_item_private.h"

namespace {

// Copies s to at with a terminating NUL; returns at.
gchar *put_string(gchar *at, std::string_view s) noexcept {
  s.copy(at, s.size());
  at[s.size()] = '\0';
  return at;
}

// Levels of elements, as many as an element value may have; text nested
// deeper is left to the platform parser, which refuses it.
constexpr int kMaxDepth = WY_EVENT_ELEMENT_MAX_DEPTH;
// Longer names too: they are copied to the stack to be terminated.
constexpr gsize kMaxName = 128;

enum : unsigned char {
  kNameStart = 1 << 0,
  kNameChar = 1 << 1,       // in an element name, apart from the prefix colon
  kAttributeChar = 1 << 2,  // in an attribute name after its first character
  kBodyChar = 1 << 3,       // taken as itself in a body
  kValueChar = 1 << 4,      // taken as itself in an attribute value
  kHigh = 1 << 5,           // part of a UTF-8 sequence, validated per run
};

constexpr std::array<unsigned char, 256> kClass = [] {
  std::array<unsigned char, 256> c{};
  for (int b = 0; b < 256; ++b) {
    const bool letter = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '_';
    const bool name = letter || (b >= '0' && b <= '9') || b == '.' || b == '-';
    const bool printable = b >= 0x20 && b < 0x7f && b != '<' && b != '&';
    c[b] = (letter ? kNameStart : 0) | (name ? kNameChar | kAttributeChar : 0) |
           (b == ':' ? kAttributeChar : 0) | (printable || b == '\t' || b == '\n' ? kBodyChar : 0) |
           (printable && b != '"' ? kValueChar : 0) | (b >= 0x80 ? kHigh : 0);
  }
  return c;
}();

unsigned char class_of(char c) noexcept {
  return kClass[static_cast<unsigned char>(c)];
}

// The references the writer uses, and the predefined one it does not.
struct Reference {
  std::string_view text;
  char decoded;
};

constexpr std::array<Reference, 8> kReferences = {{
    {"&amp;", '&'},
    {"&lt;", '<'},
    {"&gt;", '>'},
    {"&quot;", '"'},
    {"&apos;", '\''},
    {"&#9;", '\t'},
    {"&#10;", '\n'},
    {"&#13;", '\r'},
}};

const Reference *reference_at(const gchar *p) noexcept {
  for (const Reference &r : kReferences)
    if (std::strncmp(p, r.text.data(), r.text.size()) == 0) return &r;
  return nullptr;
}

// The run of a body or attribute value from p up to the first character that
// is neither of the class nor a reference; p is left on that character.
// False when the run holds an unknown reference or is not UTF-8.
struct Run {
  const gchar *start;
  gsize length;     // in the text
  gsize decoded;    // once its references are decoded
  bool references;  // whether any is to be decoded
};

bool scan_text(const gchar *&p, unsigned char kind, Run *run) noexcept {
  const gchar *const start = p;
  bool high = false;
  gsize saved = 0;  // by decoding the references
  for (;;) {
    const unsigned char k = class_of(*p);
    if (k & kind) {
      ++p;
    } else if (k & kHigh) {
      high = true;
      ++p;
    } else if (*p == '&') {
      const Reference *r = reference_at(p);
      if (!r) return false;
      saved += r->text.size() - 1;
      p += r->text.size();
    } else {
      break;
    }
  }
  const gsize length = gsize(p - start);
  *run = {start, length, length - saved, saved != 0};
  return !high || g_utf8_validate_len(start, run->length, nullptr);
}

// Writes the run with its references decoded, and a NUL, to to, which has
// room for the run's length and one.
void decode(const Run &run, gchar *to) noexcept {
  if (!run.references) {
    put_string(to, {run.start, run.length});
    return;
  }
  for (const gchar *from = run.start, *end = run.start + run.length; from < end;) {
    if (*from == '&') {
      const Reference *r = reference_at(from);
      *to++ = r->decoded;
      from += r->text.size();
    } else {
      *to++ = *from++;
    }
  }
  *to = '\0';
}

// The run at p decoded as a new string; NULL as scan_text fails.
gchar *read_text(const gchar *&p, unsigned char kind) noexcept {
  Run run;
  if (!scan_text(p, kind, &run)) return nullptr;
  auto *text = static_cast<gchar *>(g_malloc(run.length + 1));
  decode(run, text);
  return text;
}

// Length of the run of name characters at p after a first one of kNameStart;
// 0 when there is none.
gsize name_length(const gchar *p, unsigned char rest) noexcept {
  if (!(class_of(*p) & kNameStart)) return 0;
  gsize n = 1;
  while (class_of(p[n]) & rest) ++n;
  return n;
}

// An element's qualified name at p: "name" or "prefix:name". Empty when the
// text there is neither.
std::string_view element_name(const gchar *p, gsize *colon) noexcept {
  gsize n = name_length(p, kNameChar);
  if (n == 0) return {};
  *colon = 0;
  if (p[n] == ':') {
    const gsize local = name_length(p + n + 1, kNameChar);
    if (local == 0) return {};
    *colon = n;
    n += 1 + local;
  }
  return {p, n};
}

// The record of the element named qualified (see element_name), with its
// body when it has one. Packed records hold the body in their block.
WYItemData *new_record(std::string_view qualified, gsize colon, const Run *body,
                       bool packed) noexcept {
  const std::string_view local = colon ? qualified.substr(colon + 1) : qualified;
  const std::string_view prefix = qualified.substr(0, colon);
  WYItemData *data;
  if (packed) {
    // Room for the decoded body, which is written there next.
    data = wy::item_data_new_packed(
        local, prefix, body ? std::string_view(body->start, body->decoded) : std::string_view(),
        body != nullptr);
    if (body && body->references) decode(*body, data->body);
    return data;
  }
  std::array<gchar, kMaxName + 1> name, name_space;
  put_string(name.data(), local);
  put_string(name_space.data(), prefix);
  data = wy_item_data_new(name.data(), name_space.data());
  if (body) {
    data->body = static_cast<gchar *>(g_malloc(body->length + 1));
    decode(*body, data->body);
  }
  return data;
}

// Reads ` name="value"` pairs at p into a new table. False when one is not
// in the writer's form, or a name comes twice.
bool read_attributes(const gchar *&p, wy::TablePtr &attributes) noexcept {
  while (*p == ' ') {
    ++p;
    const gsize n = name_length(p, kAttributeChar);
    if (n == 0 || p[n] != '=' || p[n + 1] != '"') return false;
    gchar *name = g_strndup(p, n);
    p += n + 2;
    gchar *value = read_text(p, kValueChar);
    if (!attributes)
      attributes.reset(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    // The table owns both from here, whatever follows.
    if (!g_hash_table_insert(attributes.get(), name, value) || !value || *p != '"') return false;
    ++p;
  }
  return true;
}

// Appends child as the last child of parent, after last (NULL when parent
// has none yet).
void append(GNode *parent, GNode *last, GNode *child) noexcept {
  if (last)
    g_node_insert_after(parent, last, child);
  else
    g_node_prepend(parent, child);
}

struct Open {
  GNode *item;
  GNode *last;  // its last child so far
  std::string_view name;
};

}  // namespace

WYEventElementItem *wy::read_written_xml(const gchar *xml, bool packed) noexcept {
  if (!xml) return nullptr;
  ItemPtr root;
  std::array<Open, kMaxDepth> open;
  int depth = 0;
  const gchar *p = xml;
  for (;;) {
    // At a start tag.
    if (*p != '<' || depth == kMaxDepth) return nullptr;
    ++p;
    gsize colon = 0;
    const std::string_view name = element_name(p, &colon);
    if (name.empty() || name.size() > kMaxName) return nullptr;
    p += name.size();
    TablePtr attributes;
    if (!read_attributes(p, attributes)) return nullptr;

    // The record is made once its body, if any, is known.
    Run body;
    bool has_body = false, has_children = false;
    if (p[0] == '/' && p[1] == '>') {
      p += 2;
    } else if (*p == '>') {
      ++p;
      if (p[0] == '<' && p[1] != '/') {
        has_children = true;
      } else {
        // A body, possibly empty, up to the close tag; text before a child
        // element is mixed content, which the writer never makes.
        if (!scan_text(p, kBodyChar, &body) || p[0] != '<' || p[1] != '/') return nullptr;
        has_body = true;
      }
    } else {
      return nullptr;
    }
    WYItemData *data = new_record(name, colon, has_body ? &body : nullptr, packed);
    data->attributes = attributes.release();
    WYEventElementItem *item = g_node_new(data);
    if (depth == 0) {
      root.reset(item);
    } else {
      Open &parent = open[depth - 1];
      append(parent.item, parent.last, item);
      parent.last = item;
    }
    if (has_children || has_body) open[depth++] = {item, nullptr, name};
    if (has_children) continue;  // its first child

    // Close tags, until the next sibling's start tag or the root's end.
    for (;;) {
      if (depth == 0) return *p == '\0' ? root.release() : nullptr;
      if (p[0] != '<') return nullptr;
      if (p[1] != '/') break;
      const std::string_view closing = open[depth - 1].name;
      if (std::strncmp(p + 2, closing.data(), closing.size()) != 0 || p[2 + closing.size()] != '>')
        return nullptr;
      p += closing.size() + 3;
      --depth;
    }
  }
}
