// XML text into a tree of XmlNode records, on GLib's GMarkup parser.
//
// GMarkup knows no DTD: it expands no entity beyond the five predefined ones
// and character references, and fetches nothing. It keeps its own element
// stack on the heap, and the callbacks below refuse nesting deeper than
// XMLNODE_MAX_DEPTH, so no input can exhaust the call stack.
//
// Every node, list link and string of one tree is carved from a short chain
// of memory blocks, freed together by xmlnode_free_tree: a parse costs a
// couple of allocations rather than several per element. The first block
// begins with the root node, which is how the chain is found again.
//
// What is accepted: exactly one root element, with optional white space, an
// XML declaration, comments, processing instructions and a document type
// declaration around it (the latter three are skipped, as are comments and
// processing instructions inside elements). CDATA sections are text.
//
// What an element's text is: all its character data, concatenated, with
// references decoded; NULL when there is none. Two refinements keep the
// tree faithful to text written by an element-tree writer:
// - character data made only of white space, in an element that has child
//   elements, is layout and gives NULL;
// - an element written with a close tag and nothing in between (<a></a>)
//   gives the empty text, while <a/> gives NULL, so that an empty body and
//   no body stay apart.
#include "xmlnode.h"

#include <array>
#include <cstring>
#include <new>
#include <string_view>

#if defined(__SANITIZE_ADDRESS__)
#define XMLNODE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define XMLNODE_ASAN 1
#endif
#endif
#if defined(XMLNODE_ASAN)
#include <sanitizer/asan_interface.h>
// The address sanitizer sees a block as one allocation; the room not yet
// handed out stays poisoned so that overruns between records are caught.
#define POISON(at, bytes) ASAN_POISON_MEMORY_REGION(at, bytes)
#define UNPOISON(at, bytes) ASAN_UNPOISON_MEMORY_REGION(at, bytes)
#else
#define POISON(at, bytes) ((void)(at), (void)(bytes))
#define UNPOISON(at, bytes) ((void)(at), (void)(bytes))
#endif

namespace {

struct alignas(16) Block {
  Block *next;
  gsize size;  // bytes after the header
  gsize used;
};

constexpr gsize kAlign = alignof(gpointer);
// The first blocks stay below 1 KiB: from that size on, glibc's malloc
// first consolidates its free lists, which costs more than a small parse
// (and slows the allocations that follow it). Eight of them hold a tree of
// some twenty elements with their attributes; only a larger tree goes on to
// bigger blocks.
constexpr gsize kSmallBlock = 1000 - sizeof(Block);
constexpr int kSmallBlocks = 8;
constexpr gsize kMaxBlock = 1 << 20;

class Arena {
 public:
  Arena() { first_ = last_ = new_block(kSmallBlock); }

  // Uninitialised, aligned for any of the records.
  void *take(gsize bytes) {
    const gsize rounded = (bytes + kAlign - 1) & ~(kAlign - 1);
    if (last_->size - last_->used < rounded) {
      const gsize size = ++blocks_ < kSmallBlocks ? kSmallBlock : MIN(last_->size * 2, kMaxBlock);
      Block *block = new_block(MAX(rounded, size));
      last_->next = block;
      last_ = block;
    }
    void *at = reinterpret_cast<char *>(last_ + 1) + last_->used;
    last_->used += rounded;
    UNPOISON(at, bytes);
    return at;
  }

  template <class T>
  T *make() {
    return new (take(sizeof(T))) T{};
  }

  // Uninitialised room for count records.
  template <class T>
  T *take_array(gsize count) {
    return static_cast<T *>(take(sizeof(T) * count));
  }

  gchar *copy(const gchar *text, gsize length) {
    auto *to = static_cast<gchar *>(take(length + 1));
    std::memcpy(to, text, length);
    to[length] = '\0';
    return to;
  }

  Block *first() const { return first_; }

  static void free_chain(Block *block) {
    while (block) {
      Block *next = block->next;
      UNPOISON(block + 1, block->size);
      g_free(block);
      block = next;
    }
  }

 private:
  static Block *new_block(gsize size) {
    auto *block = static_cast<Block *>(g_malloc(sizeof(Block) + size));
    *block = {nullptr, size, 0};
    POISON(block + 1, size);
    return block;
  }

  Block *first_;
  Block *last_;
  int blocks_ = 1;
};

// The text of an element that has character data but none of it non-empty.
gchar kEmptyText[] = "";

// What the parse keeps for each open element besides its node.
struct Open {
  XmlNode *node;
  gsize text_length;
  gsize text_capacity;
};

struct Parse {
  Parse() : root(arena.make<XmlNode>()) {}
  Arena arena;
  XmlNode *const root;  // the first record of the first block
  bool root_seen = false;
  int depth = 0;  // open elements
  std::array<Open, XMLNODE_MAX_DEPTH> open;
};

void fail(GError **error, const gchar *message) {
  g_set_error_literal(error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT, message);
}

void on_start(GMarkupParseContext *, const gchar *qualified_name, const gchar **names,
              const gchar **values, gpointer user_data, GError **error) {
  auto *parse = static_cast<Parse *>(user_data);
  if (parse->depth == 0 && parse->root_seen) return fail(error, "More than one root element");
  if (parse->depth == XMLNODE_MAX_DEPTH) return fail(error, "Elements nested too deeply");
  Arena &arena = parse->arena;

  XmlNode *node = parse->depth == 0 ? parse->root : arena.make<XmlNode>();
  // One copy serves both: the colon becomes the end of the namespace. A name
  // that begins with a colon has no prefix: an element written without one
  // must come back with its whole name.
  const gsize length = std::strlen(qualified_name);
  gchar *copy = arena.copy(qualified_name, length);
  gchar *colon = copy[0] == ':' ? nullptr : static_cast<gchar *>(std::memchr(copy, ':', length));
  if (colon) {
    *colon = '\0';
    node->name_space = copy;
    node->name = colon + 1;
  } else {
    node->name = copy;
  }

  gsize count = 0;
  while (names[count]) ++count;
  if (count) {
    auto *attributes = arena.take_array<XmlNodeAttribute>(count);
    auto *links = arena.take_array<GSList>(count);
    for (gsize i = 0; i < count; ++i) {
      attributes[i] = {arena.copy(names[i], std::strlen(names[i])),
                       arena.copy(values[i], std::strlen(values[i]))};
      links[i] = {&attributes[i], i + 1 < count ? &links[i + 1] : nullptr};
    }
    node->attributes = links;
  }

  if (parse->depth == 0) {
    parse->root_seen = true;
  } else {
    // Children are prepended while open and put in order when the parent
    // closes.
    XmlNode *parent = parse->open[parse->depth - 1].node;
    node->parent = parent;
    auto *link = arena.make<GSList>();
    *link = {node, parent->children};
    parent->children = link;
  }
  parse->open[parse->depth++] = {node, 0, 0};
}

bool only_white_space(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

void on_end(GMarkupParseContext *, const gchar *, gpointer user_data, GError **) {
  auto *parse = static_cast<Parse *>(user_data);
  XmlNode *node = parse->open[--parse->depth].node;
  node->children = g_slist_reverse(node->children);
  if (node->children && node->text && only_white_space(node->text)) node->text = nullptr;
}

// Appends a run of character data to the open element's text. GMarkup also
// reports empty runs, for instance between <a> and </a>: they make the text
// present but take no memory. The buffer grows geometrically, so an element
// split into many runs (around comments, say) still costs linear time.
void on_text(GMarkupParseContext *, const gchar *text, gsize length, gpointer user_data,
             GError **) {
  auto *parse = static_cast<Parse *>(user_data);
  if (parse->depth == 0) return;  // white space around the root
  Open &open = parse->open[parse->depth - 1];
  if (!open.node->text) open.node->text = kEmptyText;
  if (length == 0) return;
  const gsize needed = open.text_length + length + 1;
  if (needed > open.text_capacity) {
    open.text_capacity = MAX(open.text_capacity * 2, needed);
    auto *grown = static_cast<gchar *>(parse->arena.take(open.text_capacity));
    std::memcpy(grown, open.node->text, open.text_length);
    open.node->text = grown;
  }
  std::memcpy(open.node->text + open.text_length, text, length);
  open.text_length += length;
  open.node->text[open.text_length] = '\0';
}

constexpr GMarkupParser kParser = {on_start, on_end, on_text, nullptr, nullptr};

}  // namespace

extern "C" XmlNode *xmlnode_parse_string(const gchar *text) {
  if (!text) return nullptr;
  const gsize length = std::strlen(text);
  Parse parse;
  GMarkupParseContext *context =
      g_markup_parse_context_new(&kParser, G_MARKUP_TREAT_CDATA_AS_TEXT, &parse, nullptr);
  const bool parsed =
      g_markup_parse_context_parse(context, text, static_cast<gssize>(length), nullptr) &&
      g_markup_parse_context_end_parse(context, nullptr);
  g_markup_parse_context_free(context);
  if (parsed && parse.root_seen && parse.depth == 0) return parse.root;
  Arena::free_chain(parse.arena.first());
  return nullptr;
}

extern "C" void xmlnode_free_tree(XmlNode *root) {
  if (root) Arena::free_chain(reinterpret_cast<Block *>(root) - 1);
}
