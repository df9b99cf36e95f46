// The Markdown command against the renderer library on its own, on the same document: a chat reply
// of the usual kinds (headings, paragraphs with emphasis and links, lists, a table, code) repeated to
// about 64 KiB. The library run uses the same extensions and plain HTML rendering, without the link
// rewriting and the removal of raw HTML, so the difference is what the command adds.

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "desktop/markdown.hpp"

namespace {

const std::string& document() {
  static const std::string doc = [] {
    const std::string part =
        "## Findings\n\n"
        "The study by **Ng et al.** shows a *moderate* effect (see [the paper](https://doi.org/10.1000/x1) "
        "and www.example.org/data). Contact <editor@example.org> for `raw data`.\n\n"
        "- [x] collect sources\n- [ ] draft the ~~introduction~~ discussion\n- cite <https://example.org/a?b=1&c=2>\n\n"
        "| Measure | Value |\n|---|---:|\n| mean | 4.2 |\n| sd | 1.1 |\n\n"
        "```python\nprint(\"hello\")\n```\n\n"
        "> A quote with an image ![chart](https://example.org/c.png \"Chart\") and <b>inline HTML</b>.\n\n";
    std::string out;
    while (out.size() < 64 * 1024)
      out += part;
    return out;
  }();
  return doc;
}

void Command(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state)
    benchmark::DoNotOptimize(markdown::render_html(doc));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(Command);

void Library(benchmark::State& state) {
  cmark_gfm_core_extensions_ensure_registered();
  const std::string& doc = document();
  for (auto _ : state) {
    cmark_parser* parser = cmark_parser_new(CMARK_OPT_DEFAULT);
    for (const char* name : {"strikethrough", "table", "autolink", "tasklist"})
      cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension(name));
    cmark_parser_feed(parser, doc.data(), doc.size());
    cmark_node* root = cmark_parser_finish(parser);
    char* html = cmark_render_html(root, CMARK_OPT_DEFAULT, cmark_parser_get_syntax_extensions(parser));
    benchmark::DoNotOptimize(html);
    std::free(html);
    cmark_node_free(root);
    cmark_parser_free(parser);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(Library);

}  // namespace
