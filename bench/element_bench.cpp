// Element values to and from XML text, for a 3-node and a 20-node tree,
// beside a bare GMarkup parse of the same text (no callbacks: it checks the
// text and builds nothing) and libxml2's xmlReadMemory into a document tree.
// xmlnode is the platform's parser alone, which parse_xml builds items from.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <xmlnode.h>

#include <cstring>
#include <string>

#include "support.h"

namespace {

// A tree and its XML text, kept for the whole run.
struct Sample {
  explicit Sample(int nodes)
      : tree(bench::make_tree(nodes)), xml(wy_event_element_item_to_string(tree)) {}
  WYEventElementItem *tree;
  gchar *xml;
};

const Sample &sample(int nodes) {
  static const Sample small(3), large(20);
  return nodes == 3 ? small : large;
}

constexpr int kLibxml2Options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

void ToString(benchmark::State &state) {
  const Sample &s = sample(static_cast<int>(state.range(0)));
  for (auto _ : state) g_free(wy_event_element_item_to_string(s.tree));
  state.SetLabel(std::to_string(std::strlen(s.xml)) + " bytes");
}

void ToStringLibxml2(benchmark::State &state) {
  const Sample &s = sample(static_cast<int>(state.range(0)));
  xmlDocPtr doc =
      xmlReadMemory(s.xml, static_cast<int>(std::strlen(s.xml)), nullptr, nullptr, kLibxml2Options);
  for (auto _ : state) {
    xmlBufferPtr buffer = xmlBufferCreate();
    xmlNodeDump(buffer, doc, xmlDocGetRootElement(doc), 0, 0);
    benchmark::DoNotOptimize(xmlBufferContent(buffer));
    xmlBufferFree(buffer);
  }
  xmlFreeDoc(doc);
}

void Parse(benchmark::State &state) {
  const Sample &s = sample(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    WYEventElementItem *tree = wy_event_element_item_parse_xml(s.xml);
    if (!tree) state.SkipWithError("no tree");
    wy_event_element_item_free(tree);
  }
}

// 10 MiB of <b/> in one root, as a received value might carry: refused by
// the size limit rather than parsed, beside a bare GMarkup pass over it.
const std::string &huge_xml() {
  static const std::string xml = [] {
    std::string x = "<r>";
    while (x.size() < 10u * 1024 * 1024) x += "<b/>";
    return x + "</r>";
  }();
  return xml;
}

void ParseHuge(benchmark::State &state) {
  for (auto _ : state)
    if (wy_event_element_item_parse_xml(huge_xml().c_str())) state.SkipWithError("parsed");
}

void ParseHugeGMarkup(benchmark::State &state) {
  static const GMarkupParser kNothing = {};
  for (auto _ : state) {
    GMarkupParseContext *context = g_markup_parse_context_new(&kNothing, {}, nullptr, nullptr);
    benchmark::DoNotOptimize(g_markup_parse_context_parse(context, huge_xml().data(),
                                                          gssize(huge_xml().size()), nullptr));
    g_markup_parse_context_free(context);
  }
}

void ParseXmlnode(benchmark::State &state) {
  const Sample &s = sample(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    XmlNode *root = xmlnode_parse_string(s.xml);
    if (!root) state.SkipWithError("no tree");
    xmlnode_free_tree(root);
  }
}

void ParseGMarkup(benchmark::State &state) {
  const Sample &s = sample(static_cast<int>(state.range(0)));
  static const GMarkupParser parser = {};
  for (auto _ : state) {
    GMarkupParseContext *context =
        g_markup_parse_context_new(&parser, G_MARKUP_DEFAULT_FLAGS, nullptr, nullptr);
    if (!g_markup_parse_context_parse(context, s.xml, -1, nullptr) ||
        !g_markup_parse_context_end_parse(context, nullptr))
      state.SkipWithError("GMarkup refused the text");
    g_markup_parse_context_free(context);
  }
}

void ParseLibxml2(benchmark::State &state) {
  const Sample &s = sample(static_cast<int>(state.range(0)));
  const int length = static_cast<int>(std::strlen(s.xml));
  for (auto _ : state) {
    xmlDocPtr doc = xmlReadMemory(s.xml, length, nullptr, nullptr, kLibxml2Options);
    if (!doc) state.SkipWithError("libxml2 refused the text");
    xmlFreeDoc(doc);
  }
}

BENCHMARK(ToString)->Name("element/to_string/wyevent")->Arg(3)->Arg(20);
BENCHMARK(ToStringLibxml2)->Name("element/to_string/libxml2")->Arg(3)->Arg(20);
BENCHMARK(Parse)->Name("element/parse/wyevent")->Arg(3)->Arg(20);
BENCHMARK(ParseHuge)->Name("element/parse_10mib/wyevent")->Unit(benchmark::kMicrosecond);
BENCHMARK(ParseHugeGMarkup)->Name("element/parse_10mib/gmarkup")->Unit(benchmark::kMicrosecond);
BENCHMARK(ParseXmlnode)->Name("element/parse/xmlnode")->Arg(3)->Arg(20);
BENCHMARK(ParseGMarkup)->Name("element/parse/gmarkup")->Arg(3)->Arg(20);
BENCHMARK(ParseLibxml2)->Name("element/parse/libxml2")->Arg(3)->Arg(20);

}  // namespace

BENCHMARK_MAIN();
