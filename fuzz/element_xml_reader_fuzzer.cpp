// The quick reader of written element XML against the platform parser, the
// reference: wherever the reader gives a tree, the parser gives the same
// tree; where the reader gives up, the parser alone decides. The text is
// tried as it is, and, when the parser takes it, once more as the library
// writes the parsed tree, which the reader must take whenever its names and
// characters are all in the reader's form.
#include <cstdint>
#include <string>

#include "element_xml_reader.h"
#include "fuzz_support.h"
#include "xml_reference.h"

namespace {

using namespace wyfuzz;

// The reader's tree of text, checked against the reference; whether it gave
// one.
// Both kinds of record are read: the plain ones of the trees handed out, and
// the packed ones of delivered events.
bool read_matches(const gchar *text, const WYEventElementItem *reference) {
  ItemPtr read(wy::read_written_xml(text, false));
  ItemPtr packed(wy::read_written_xml(text, true));
  FUZZ_CHECK(!read == !packed);
  if (!read) return false;
  FUZZ_CHECK(reference);
  FUZZ_CHECK(G_NODE_IS_ROOT(read.get()));
  FUZZ_CHECK(same_tree(read.get(), reference));
  FUZZ_CHECK(same_tree(packed.get(), reference));
  return true;
}

// Whether the writer's text of tree is in the form the reader takes: names
// within its character set, and no character the writer leaves raw that the
// reader refuses.
bool in_reader_form(const gchar *text) {
  for (const gchar *p = text; *p; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string input(reinterpret_cast<const char *>(data), size);
  ItemPtr reference = reference_tree(input.c_str());
  read_matches(input.c_str(), reference.get());
  if (!reference) return 0;

  CharPtr written(wy_event_element_item_to_string(reference.get()));
  ItemPtr again = reference_tree(written.get());
  const bool read = read_matches(written.get(), again.get());
  // What the writer makes of a tree with plain names and bodies is always
  // taken.
  bool plain = in_reader_form(written.get());
  walk(reference.get(), [&](WYEventElementItem *node) {
    const WYItemData *d = data_of(node);
    const std::string_view name = d->name, prefix = d->name_space;
    auto plain_name = [](std::string_view s, bool colons) {
      if (s.empty() || !(g_ascii_isalpha(s[0]) || s[0] == '_')) return false;
      for (char c : s)
        if (!(g_ascii_isalnum(c) || c == '_' || c == '.' || c == '-' || (colons && c == ':')))
          return false;
      return true;
    };
    if (!plain_name(name, false) || (!prefix.empty() && !plain_name(prefix, false)) ||
        name.size() + prefix.size() + 1 > 128)
      plain = false;
    if (d->attributes) {
      GHashTableIter it;
      gpointer key, value;
      g_hash_table_iter_init(&it, d->attributes);
      while (g_hash_table_iter_next(&it, &key, &value))
        if (!plain_name(static_cast<const gchar *>(key), true)) plain = false;
    }
  });
  if (plain) FUZZ_CHECK(read);
  return 0;
}
