#pragma once
// Markdown from the pages (model, agent, tool and document text) rendered to HTML for display in the
// application's own windows: CommonMark with the GitHub extensions (tables, strikethrough, task
// lists, autolinks). The HTML is shown in pages that may call native commands, so it is rendered in
// its safe form: raw HTML in the text is dropped, and a link or image keeps its address only when the
// address is relative or uses http, https or (links only) mailto. Every link opens outside the page.

#include <string>
#include <string_view>

#include "ipc/command_table.hpp"

namespace markdown {

std::string render_html(std::string_view text);

// Escapes a link or image address for a double-quoted attribute.
std::string escape_destination(std::string_view url);

// Whether a link may keep `url` (and an image, with `image` set).
bool destination_allowed(std::string_view url, bool image);

void install_markdown_commands(ipc::CommandTable& table);

}  // namespace markdown
