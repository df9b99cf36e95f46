#pragma once
// Markdown from the pages (model, agent, tool and document text) rendered to HTML for display in the
// application's own windows: CommonMark with the GitHub extensions (tables, strikethrough, task
// lists, autolinks). The HTML is shown in pages that may call native commands, so it is rendered in
// its safe form: raw HTML in the text is dropped, and a link or image keeps its address only when the
// address is relative or uses http, https or (links only) mailto. Every link opens outside the page.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "ipc/command_table.hpp"

namespace markdown {

// The renderer gives every row of a table as many cells as its header has, so a wide header over
// many short rows costs rows × columns cells however small the text: a text whose tables come to
// more cells than this is refused before any of it is parsed.
inline constexpr std::size_t max_table_cells = 100000;
inline constexpr std::string_view too_many_cells_text = "Markdown tables must have at most 100000 cells";

// At least as many cells as the renderer would give the tables of `text` (an upper bound read from
// the delimiter rows and the lines that follow them); counting stops a little past `stop_after`.
std::size_t table_cells(std::string_view text, std::size_t stop_after = max_table_cells);

std::string render_html(std::string_view text);

// The command's work: the HTML, or `too_many_cells_text` for a text over the limit.
std::expected<std::string, std::string> render_bounded(std::string_view text);

// Escapes a link or image address for a double-quoted attribute.
std::string escape_destination(std::string_view url);

// Whether a link may keep `url` (and an image, with `image` set).
bool destination_allowed(std::string_view url, bool image);

void install_markdown_commands(ipc::CommandTable& table);

}  // namespace markdown
