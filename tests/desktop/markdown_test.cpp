// Markdown as the pages get it back: CommonMark with the GitHub extensions, every link opening
// outside the page, and the safe form: raw HTML dropped, and an address kept only when it is
// relative or http, https or (links only) mailto. One golden table.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "desktop/markdown.hpp"
#include "support/ipc_app.hpp"

namespace {

const std::string kAttrs = R"( class="external-link" target="_blank" rel="noopener noreferrer">)";

std::string link(std::string_view href, std::string_view text, std::string_view title = {}) {
  std::string out = "<a href=\"" + std::string(href) + "\"";
  if (!title.empty())
    out += " title=\"" + std::string(title) + "\"";
  return out + kAttrs + std::string(text) + "</a>";
}

std::string para(const std::string& inner) {
  return "<p>" + inner + "</p>\n";
}

TEST(Markdown, GoldenTable) {
  struct Case {
    std::string name, markdown, html;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"title and a joined query", R"([t](/a?x=1&y=2 "The title"))",
       para(link("/a?x=1&amp;y=2", "t", "The title"))},
      {"no title, quoted title", R"([n](/n) [q](/q "say \"hi\""))",
       para(link("/n", "n") + " " + link("/q", "q", "say &quot;hi&quot;"))},
      {"destination escapes", "[s](<a b>) [u](ä) [e](%41) [p](%zz) [x](it's)",
       para(link("a%20b", "s") + " " + link("%C3%A4", "u") + " " + link("%41", "e") + " " +
            link("%25zz", "p") + " " + link("it&#x27;s", "x"))},
      {"bracketed IPv6 host with a zone", "[h](http://[::1%25eth0]/p%)",
       para(link("http://[::1%25eth0]/p%25", "h"))},
      {"schemes any case", "[a](HTTPS://x.org) [m](mailto:a@b.org)",
       para(link("HTTPS://x.org", "a") + " " + link("mailto:a@b.org", "m"))},
      {"script and data addresses lose the link, keep the text",
       "[j](javascript:alert(1)) [J](JavaScript:x) [d](data:text/html,x) [f](file:///etc/passwd)",
       para("j J d f")},
      {"images: safe source kept, others left as their description",
       R"(![ok](https://x/i.png "t") ![bad](data:image/png;base64,x) ![m](mailto:a@b.c))",
       para(R"(<img src="https://x/i.png" alt="ok" title="t" /> bad m)")},
      {"image description in plain text", "![a [l](https://l) *e*](i.png)",
       para(R"(<img src="i.png" alt="a l e" />)")},
      {"an image inside a link, an image inside an image, raw HTML inside a link",
       "[![i](a.png)](https://x) ![o ![n](n.png)](o.png) [<b>x</b>y](/z)",
       para(link("https://x", R"(<img src="a.png" alt="i" />)") + R"( <img src="o.png" alt="o n" /> )" +
            link("/z", "xy"))},
      {"autolinks", "<https://a.b> www.example.com x@y.org",
       para(link("https://a.b", "https://a.b") + " " + link("http://www.example.com", "www.example.com") +
            " " + link("mailto:x@y.org", "x@y.org"))},
      {"an ftp address found in text stays text", "see ftp://f.org", para("see ftp://f.org")},
      {"raw HTML dropped",
       "<b>bold</b> <script>alert(1)</script>\n\n<div onclick=\"x()\">\nblock\n</div>\n\nafter",
       para("bold alert(1)") + para("after")},
      {"raw HTML inside an image's description, and as a list item's block",
       "![a <b>x</b> b](i.png)\n\n- <div>\nblock\n</div>",
       para(R"(<img src="i.png" alt="a x b" />)") + "<ul>\n<li></li>\n</ul>\n" + para("block")},
      {"strikethrough", "~~del~~", para("<del>del</del>")},
      {"table", "|a|b|\n|-|-|\n|1|2|",
       "<table>\n<thead>\n<tr>\n<th>a</th>\n<th>b</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n<td>1</td>\n<td>2</"
       "td>\n"
       "</tr>\n</tbody>\n</table>\n"},
      {"task list", "- [x] done\n- [ ] todo",
       "<ul>\n<li><input type=\"checkbox\" checked=\"\" disabled=\"\" /> done</li>\n"
       "<li><input type=\"checkbox\" disabled=\"\" /> todo</li>\n</ul>\n"},
      {"no smart punctuation, soft breaks stay newlines", "\"quotes\" ...\nline",
       para("&quot;quotes&quot; ...\nline")},
      {"footnote syntax stays literal", "note[^1]", para("note[^1]")},
      {"code block language class", "```py extra\ncode\n```",
       "<pre><code class=\"language-py\">code\n</code></pre>\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(markdown::render_html(c.markdown), c.html) << c.name;
}

// A table of `columns` header cells over `rows` one-cell rows, each written with `prefix`.
std::string wide_table(std::size_t columns, std::size_t rows, std::string_view prefix = "") {
  std::string header(prefix), delimiter(prefix);
  header += "|";
  delimiter += "|";
  for (std::size_t i = 0; i < columns; ++i) {
    header += "a|";
    delimiter += "-|";
  }
  std::string out = header + "\n" + delimiter + "\n";
  for (std::size_t i = 0; i < rows; ++i)
    out += std::string(prefix) + "x\n";
  return out;
}

// Every row is padded to the header's width, so a few kilobytes of wide header over short rows made
// megabytes of HTML: the command counts the cells first and refuses a text over the limit, before
// any of it is parsed, with the limit's sentence. The work runs on the blocking pool.
TEST(Markdown, TablesOverTheCellLimitAreRefusedBeforeRendering) {
  ipc::CommandTable table;
  markdown::install_markdown_commands(table);
  ipctest::TestApp app(std::move(table));
  struct Case {
    std::string name, markdown;
    bool refused;
  };
  const Case cases[] = {
      {"a small table", "| a | b |\n|---|:-:|\n| 1 | 2 |\n", false},
      {"wide header over many short rows", wide_table(3000, 1000), true},
      {"the same inside a quote", wide_table(3000, 1000, "> "), true},
      {"the same inside a list item", "- item\n\n" + wide_table(3000, 1000, "  "), true},
      {"just at the limit", wide_table(100, 999), false},
      {"one row past the limit", wide_table(100, 1000), true},
      {"many tables that together pass the limit",
       [] {
         std::string text;
         for (int i = 0; i < 11; ++i)
           text += wide_table(100, 99) + "\n";
         return text;
       }(),
       true},
      {"delimiter-like text that is no table", "a\n\n|---|---|\n" + std::string(200000, 'x'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = app.call("parse_markdown_command", boost::json::object{{"markdown", c.markdown}});
    if (c.refused) {
      EXPECT_EQ(answer, ipctest::err("Markdown tables must have at most 100000 cells"));
    } else {
      ASSERT_TRUE(answer.ok) << answer;
      EXPECT_EQ(answer.value, boost::json::value(markdown::render_html(c.markdown)));
    }
  }
}

TEST(Markdown, WhichAddressesMayStay) {
  struct Case {
    std::string_view url;
    bool link, image;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", true, true},
           {"/abs", true, true},
           {"rel/path:x", true, true},
           {"?q", true, true},
           {"#frag", true, true},
           {"//host/p", true, true},
           {"http://x", true, true},
           {"hTtPs://x", true, true},
           {"mailto:a@b", true, false},
           {"javascript:x", false, false},
           {"vbscript:x", false, false},
           {"data:x", false, false},
           {"file:///x", false, false},
           {"ftp://x", false, false},
           {"1abc:x", true, true},  // not a scheme: it starts with a digit
       }) {
    EXPECT_EQ(markdown::destination_allowed(c.url, false), c.link) << c.url;
    EXPECT_EQ(markdown::destination_allowed(c.url, true), c.image) << c.url;
  }
}

}  // namespace
