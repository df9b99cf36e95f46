#include "desktop/markdown.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "base/text.hpp"
#include "desktop/commands.hpp"

namespace markdown {

namespace {

bool is_hex(char c) {
  return base::hex_digit_value(c) >= 0;
}

bool is_alpha(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool is_alnum(char c) {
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

void escape_text(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '"':
        out += "&quot;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\0':
        out += "\xEF\xBF\xBD";
        break;
      default:
        out += c;
    }
  }
}

std::string_view literal(cmark_node* node) {
  const char* text = cmark_node_get_literal(node);
  return text ? std::string_view(text) : std::string_view();
}
std::string_view url_of(cmark_node* node) {
  const char* text = cmark_node_get_url(node);
  return text ? std::string_view(text) : std::string_view();
}
std::string_view title_of(cmark_node* node) {
  const char* text = cmark_node_get_title(node);
  return text ? std::string_view(text) : std::string_view();
}

// The plain text of an image's description: literals, with line breaks as one space.
void plain_text(cmark_node* node, std::string& out) {
  for (cmark_node* child = cmark_node_first_child(node); child; child = cmark_node_next(child)) {
    switch (cmark_node_get_type(child)) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE:
        out += literal(child);
        break;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
        out += ' ';
        break;
      default:
        plain_text(child, out);
    }
  }
}

cmark_node* html_inline(std::string text) {
  cmark_node* node = cmark_node_new(CMARK_NODE_HTML_INLINE);
  cmark_node_set_literal(node, text.c_str());
  return node;
}

// The nodes the rendering changes, collected in one walk before the tree changes under it. Links
// inside an image's description are not collected: the image's replacement frees them with it.
struct Marked {
  std::vector<cmark_node*> raw, images, links;
};
Marked marked_nodes(cmark_node* root) {
  Marked out;
  int in_image = 0;
  cmark_iter* iter = cmark_iter_new(root);
  for (cmark_event_type ev; (ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
    cmark_node* node = cmark_iter_get_node(iter);
    const cmark_node_type type = cmark_node_get_type(node);
    if (type == CMARK_NODE_IMAGE) {
      if (ev == CMARK_EVENT_ENTER) {
        if (in_image == 0)
          out.images.push_back(node);
        ++in_image;
      } else {
        --in_image;
      }
    } else if (ev == CMARK_EVENT_ENTER) {
      if (type == CMARK_NODE_HTML_BLOCK || type == CMARK_NODE_HTML_INLINE)
        out.raw.push_back(node);
      else if (type == CMARK_NODE_LINK && in_image == 0)
        out.links.push_back(node);
    }
  }
  cmark_iter_free(iter);
  return out;
}

void replace_image(cmark_node* image) {
  std::string alt;
  plain_text(image, alt);
  const std::string_view url = url_of(image);
  cmark_node* replacement;
  if (destination_allowed(url, true)) {
    std::string tag = "<img src=\"" + escape_destination(url) + "\" alt=\"";
    escape_text(tag, alt);
    tag += '"';
    if (const auto title = title_of(image); !title.empty()) {
      tag += " title=\"";
      escape_text(tag, title);
      tag += '"';
    }
    tag += " />";
    replacement = html_inline(std::move(tag));
  } else {
    // An address that may not be shown leaves the description as text.
    replacement = cmark_node_new(CMARK_NODE_TEXT);
    cmark_node_set_literal(replacement, alt.c_str());
  }
  cmark_node_insert_before(image, replacement);
  cmark_node_free(image);
}

void replace_link(cmark_node* link) {
  const std::string_view url = url_of(link);
  const bool allowed = destination_allowed(url, false);
  if (allowed) {
    std::string tag = "<a href=\"" + escape_destination(url) + '"';
    if (const auto title = title_of(link); !title.empty()) {
      tag += " title=\"";
      escape_text(tag, title);
      tag += '"';
    }
    tag += " class=\"external-link\" target=\"_blank\" rel=\"noopener noreferrer\">";
    cmark_node_insert_before(link, html_inline(std::move(tag)));
  }
  while (cmark_node* child = cmark_node_first_child(link)) {
    cmark_node_unlink(child);
    cmark_node_insert_before(link, child);
  }
  if (allowed)
    cmark_node_insert_before(link, html_inline("</a>"));
  cmark_node_free(link);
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
  static constexpr std::string_view kept = "!#$()*+,-./:;=?@_~";
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size() + url.size() / 4);
  const std::size_t prefix = bracketed_host_prefix(url);
  out.append(url.substr(0, prefix));
  for (std::size_t i = prefix; i < url.size(); ++i) {
    const char c = url[i];
    if (is_alnum(c) || kept.find(c) != std::string_view::npos) {
      out += c;
    } else if (c == '&') {
      out += "&amp;";
    } else if (c == '\'') {
      out += "&#x27;";
    } else if (c == '%') {
      if (i + 2 < url.size() && is_hex(url[i + 1]) && is_hex(url[i + 2])) {
        out.append(url.substr(i, 3));
        i += 2;
      } else {
        out += "%25";
      }
    } else if (c == '\0') {
      out += "%EF%BF%BD";
    } else {
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 0xF];
    }
  }
  return out;
}

std::string render_html(std::string_view text) {
  static std::once_flag registered;
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });

  // Raw HTML is removed from the tree below; the renderer's unsafe mode is what lets the link and
  // image elements made here through.
  std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(CMARK_OPT_DEFAULT));
  for (const char* name : {"strikethrough", "table", "autolink", "tasklist"})
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name))
      cmark_parser_attach_syntax_extension(parser.get(), ext);
  cmark_parser_feed(parser.get(), text.data(), text.size());
  std::unique_ptr<cmark_node, NodeDeleter> doc(cmark_parser_finish(parser.get()));

  const Marked marked = marked_nodes(doc.get());
  // Raw HTML goes first, wherever it is, so that nothing freed later still points at it.
  for (cmark_node* raw : marked.raw)
    cmark_node_free(raw);
  // Images before links: a link made into HTML inside an image's description would be escaped as text
  // by the description's plain form.
  for (cmark_node* image : marked.images)
    replace_image(image);
  for (cmark_node* link : marked.links)
    replace_link(link);

  char* html =
      cmark_render_html(doc.get(), CMARK_OPT_UNSAFE, cmark_parser_get_syntax_extensions(parser.get()));
  std::string out = html ? html : "";
  std::free(html);
  return out;
}

void install_markdown_commands(ipc::CommandTable& table) {
  table.set_body<ipc::Cmd::parse_markdown_command>(
      [](std::string text) -> runtime::Task<ipc::Fallible<std::string>> { co_return render_html(text); });
}

}  // namespace markdown
