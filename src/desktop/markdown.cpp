#include "desktop/markdown.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
// The renderer's state, which the element writer below appends to (the library's own header).
#include <cmark-gfm/render.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "base/late_library.hpp"
#include "base/text.hpp"
#include "desktop/commands.hpp"
#include "runtime/runtime.hpp"

namespace markdown {

namespace {

bool is_hex(char c) {
  return base::hex_digit_value(c) >= 0;
}

constexpr bool is_alpha(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

constexpr bool is_alnum(char c) {
  return is_alpha(c) || (c >= '0' && c <= '9');
}

// The length of a leading "http(s)://[ipv6]" that is copied as it stands, or 0.
std::size_t bracketed_host_prefix(std::string_view url) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  if (url.size() < 7)
    return 0;
  for (std::size_t i = 0; i < 4; ++i)
    if (lower(url[i]) != "http"[i])
      return 0;
  std::size_t i = 4;
  if (url[i] == 's')
    ++i;
  if (url.substr(i, 4) != "://[")
    return 0;
  i += 4;
  const std::size_t digits = i;
  while (i < url.size() && (is_hex(url[i]) || url[i] == ':'))
    ++i;
  if (i == digits)
    return 0;
  if (url.substr(i, 3) == "%25") {
    std::size_t zone = i + 3;
    std::size_t j = zone;
    while (j < url.size() && is_alnum(url[j]))
      ++j;
    if (j == zone)
      return 0;
    i = j;
  }
  if (i >= url.size() || url[i] != ']')
    return 0;
  return i + 1;
}

// Bytes a destination keeps as they are: ASCII letters and digits and !#$()*+,-./:;=?@_~.
constexpr std::array<bool, 256> kKept = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = is_alnum(char(c));
  for (char c : std::string_view("!#$()*+,-./:;=?@_~"))
    t[static_cast<unsigned char>(c)] = true;
  return t;
}();

// Where the escapes go: a std::string, or the renderer's own buffer.
struct StringSink {
  std::string& out;
  void put(const char* data, std::size_t size) { out.append(data, size); }
};
struct BufferSink {
  cmark_strbuf* buf;
  void put(const char* data, std::size_t size) {
    cmark_strbuf_put(buf, reinterpret_cast<const unsigned char*>(data), static_cast<bufsize_t>(size));
  }
};

template <class Sink>
void put(Sink& sink, std::string_view text) {
  sink.put(text.data(), text.size());
}

template <class Sink>
void escape_destination_to(Sink& sink, std::string_view url) {
  static constexpr char hex[] = "0123456789ABCDEF";
  const std::size_t prefix = bracketed_host_prefix(url);
  std::size_t run = 0;  // start of the bytes kept as they are, not yet written
  auto flush = [&](std::size_t i) {
    if (i > run)
      sink.put(url.data() + run, i - run);
  };
  std::size_t i = prefix;
  for (; i < url.size(); ++i) {
    const char c = url[i];
    if (kKept[static_cast<unsigned char>(c)])
      continue;
    flush(i);
    if (c == '&') {
      put(sink, "&amp;");
    } else if (c == '\'') {
      put(sink, "&#x27;");
    } else if (c == '%') {
      if (i + 2 < url.size() && is_hex(url[i + 1]) && is_hex(url[i + 2])) {
        sink.put(url.data() + i, 3);
        i += 2;
      } else {
        put(sink, "%25");
      }
    } else if (c == '\0') {
      put(sink, "%EF%BF%BD");
    } else {
      const auto b = static_cast<unsigned char>(c);
      const char escaped[3] = {'%', hex[b >> 4], hex[b & 0xF]};
      sink.put(escaped, 3);
    }
    run = i + 1;
  }
  flush(i);
}

template <class Sink>
void escape_text_to(Sink& sink, std::string_view text) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view with;
    switch (text[i]) {
      case '"':
        with = "&quot;";
        break;
      case '&':
        with = "&amp;";
        break;
      case '<':
        with = "&lt;";
        break;
      case '>':
        with = "&gt;";
        break;
      case '\0':
        with = "\xEF\xBF\xBD";
        break;
      default:
        continue;
    }
    if (i > run)
      sink.put(text.data() + run, i - run);
    put(sink, with);
    run = i + 1;
  }
  if (text.size() > run)
    sink.put(text.data() + run, text.size() - run);
}

std::string_view url_of(cmark_node* node) {
  const char* text = cmark_node_get_url(node);
  return text ? std::string_view(text) : std::string_view();
}
std::string_view title_of(cmark_node* node) {
  const char* text = cmark_node_get_title(node);
  return text ? std::string_view(text) : std::string_view();
}

template <class Sink>
void title_attribute(Sink& sink, cmark_node* node) {
  if (const auto title = title_of(node); !title.empty()) {
    put(sink, " title=\"");
    escape_text_to(sink, title);
    put(sink, "\"");
  }
}

// What the walk below decided for a marked node, kept in the node's user data for the renderer.
char kKeep;    // a link or image whose address may stay
char kRefuse;  // one whose address may not: the link is its text, the image its description as text
char kDrop;    // raw HTML: written nowhere

// The renderer hands the nodes marked below to this function on entry and on exit; it writes the link
// and image elements itself and leaves their contents to the renderer.
void render_marked(cmark_syntax_extension*, cmark_html_renderer* renderer, cmark_node* node,
                   cmark_event_type event, int) {
  const void* decided = cmark_node_get_user_data(node);
  if (decided == &kDrop)
    return;
  const bool keep = decided == &kKeep;
  const bool entering = event == CMARK_EVENT_ENTER;
  BufferSink sink{renderer->html};
  if (cmark_node_get_type(node) == CMARK_NODE_LINK) {
    if (!keep)
      return;
    if (!entering) {
      put(sink, "</a>");
      return;
    }
    put(sink, "<a href=\"");
    escape_destination_to(sink, url_of(node));
    put(sink, "\"");
    title_attribute(sink, node);
    put(sink, " class=\"external-link\" target=\"_blank\" rel=\"noopener noreferrer\">");
    return;
  }
  // An image: its description is rendered as plain text, the way the renderer writes alt texts.
  if (entering) {
    if (keep) {
      put(sink, "<img src=\"");
      escape_destination_to(sink, url_of(node));
      put(sink, "\" alt=\"");
    }
    renderer->plain = node;
  } else if (keep) {
    put(sink, "\"");
    title_attribute(sink, node);
    put(sink, " />");
  }
}

// The marker the rendering recognises its nodes by; it takes no part in parsing.
cmark_syntax_extension* marker() {
  static cmark_syntax_extension* const ext = [] {
    cmark_syntax_extension* e = cmark_syntax_extension_new("lyceo-external-links");
    cmark_syntax_extension_set_html_render_func(e, &render_marked);
    return e;
  }();
  return ext;
}

// One walk over the parsed text that changes nodes in place only: links, images and raw HTML get the
// marker and the decision. Inside an image's description the renderer writes every literal as text,
// so raw HTML there loses its text instead.
void mark(cmark_node* root) {
  cmark_syntax_extension* ext = marker();
  int in_image = 0;
  cmark_iter* iter = cmark_iter_new(root);
  for (cmark_event_type ev; (ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
    cmark_node* node = cmark_iter_get_node(iter);
    const cmark_node_type type = cmark_node_get_type(node);
    if (type == CMARK_NODE_IMAGE && ev == CMARK_EVENT_EXIT) {
      --in_image;
      continue;
    }
    if (ev != CMARK_EVENT_ENTER)
      continue;
    switch (type) {
      case CMARK_NODE_IMAGE:
        ++in_image;
        [[fallthrough]];
      case CMARK_NODE_LINK:
        cmark_node_set_syntax_extension(node, ext);
        cmark_node_set_user_data(
            node, destination_allowed(url_of(node), type == CMARK_NODE_IMAGE) ? &kKeep : &kRefuse);
        break;
      case CMARK_NODE_HTML_INLINE:
        if (in_image > 0) {
          cmark_node_set_literal(node, "");
          break;
        }
        [[fallthrough]];
      case CMARK_NODE_HTML_BLOCK:
        cmark_node_set_syntax_extension(node, ext);
        cmark_node_set_user_data(node, &kDrop);
        break;
      default:
        break;
    }
  }
  cmark_iter_free(iter);
}

struct ParserDeleter {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeDeleter {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};

}  // namespace

bool destination_allowed(std::string_view url, bool image) {
  // A scheme is letters, digits, "+", "-" and "." after a first letter, ended by ":" before any
  // "/", "?" or "#"; without one the address is relative to the page.
  std::size_t i = 0;
  if (url.empty() || !is_alpha(url[0]))
    return true;
  while (i < url.size() && (is_alnum(url[i]) || url[i] == '+' || url[i] == '-' || url[i] == '.'))
    ++i;
  if (i == url.size() || url[i] != ':')
    return true;
  const std::string_view scheme = url.substr(0, i);
  return base::ascii_iequals(scheme, "http") || base::ascii_iequals(scheme, "https") ||
         (!image && base::ascii_iequals(scheme, "mailto"));
}

std::string escape_destination(std::string_view url) {
  std::string out;
  out.reserve(url.size() + url.size() / 4);
  StringSink sink{out};
  escape_destination_to(sink, url);
  return out;
}

namespace {

// A line without the blockquote markers and indentation in front of it (a table may sit in a
// quote or a list item; over-reading a marker only makes the count larger).
std::string_view content_of(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '>'))
    ++i;
  line.remove_prefix(i);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
    line.remove_suffix(1);
  return line;
}

// The columns of a table whose delimiter row `line` may be ("|---|:-:|", "--- | ---"), or 0.
std::size_t delimiter_columns(std::string_view line) {
  if (line.find('|') == std::string_view::npos || line.find('-') == std::string_view::npos)
    return 0;
  for (char c : line)
    if (c != '|' && c != '-' && c != ':' && c != ' ' && c != '\t')
      return 0;
  if (line.front() == '|')
    line.remove_prefix(1);
  if (!line.empty() && line.back() == '|')
    line.remove_suffix(1);
  std::size_t columns = 1;
  for (char c : line)
    columns += c == '|' ? 1 : 0;
  return columns;
}

}  // namespace

std::size_t table_cells(std::string_view text, std::size_t stop_after) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos)
      end = text.size();
    lines.push_back(content_of(text.substr(start, end - start)));
    start = end + 1;
  }
  std::size_t cells = 0;
  for (std::size_t i = 1; i < lines.size() && cells <= stop_after; ++i) {
    const std::size_t columns = delimiter_columns(lines[i]);
    if (columns == 0 || lines[i - 1].empty())
      continue;
    // The header, then every row up to the next blank line, each padded to the header's width.
    std::size_t rows = 1;
    std::size_t j = i + 1;
    while (j < lines.size() && !lines[j].empty())
      ++rows, ++j;
    cells += columns * rows;
    i = j;
  }
  return cells;
}

std::expected<std::string, std::string> render_bounded(std::string_view text) {
  if (table_cells(text) > max_table_cells)
    return std::unexpected(std::string(too_many_cells_text));
  // The Markdown library is opened on first use: a missing one is this call's error.
  for (auto library : {base::late::Library::cmark, base::late::Library::cmark_extensions})
    if (auto why = base::late::unavailable(library))
      return std::unexpected("Markdown cannot be rendered: " + *why);
  return render_html(text);
}

std::string render_html(std::string_view text) {
  static std::once_flag registered;
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });

  // Raw HTML loses its text below and the link and image elements are written here, so the
  // renderer's unsafe mode passes nothing of the page's own HTML.
  std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(CMARK_OPT_DEFAULT));
  for (const char* name : {"strikethrough", "table", "autolink", "tasklist"})
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name))
      cmark_parser_attach_syntax_extension(parser.get(), ext);
  cmark_parser_feed(parser.get(), text.data(), text.size());
  std::unique_ptr<cmark_node, NodeDeleter> doc(cmark_parser_finish(parser.get()));

  mark(doc.get());

  char* html =
      cmark_render_html(doc.get(), CMARK_OPT_UNSAFE, cmark_parser_get_syntax_extensions(parser.get()));
  std::string out = html ? html : "";
  std::free(html);
  return out;
}

void install_markdown_commands(ipc::CommandTable& table) {
  // Rendering is bounded but may still take a while for a long text: it runs on the blocking pool, so
  // the asynchronous commands' workers stay free.
  table.set_body<ipc::Cmd::parse_markdown_command>(
      [](std::string text) -> runtime::Task<ipc::Fallible<std::string>> {
        auto job = [text = std::move(text)] { return render_bounded(text); };
        auto joined = co_await runtime::spawn_blocking(std::move(job));
        if (!joined)
          co_return std::unexpected(std::move(joined.error().message));
        co_return std::move(*joined);
      });
}

}  // namespace markdown
