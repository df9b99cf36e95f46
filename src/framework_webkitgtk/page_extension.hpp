#pragma once
// What the engine's side and the page processes' extension (web_process_extension.cpp) agree on.
// Free of everything but the standard library: the extension is a module of its own, built beside the
// engine's code and linking none of it.
//
// The program's scripts run in a page without the user's gesture that the engine lends everything it
// is asked to evaluate, unless the caller lets a script carry it and the page is ours: a site (a
// browser panel's page, or a page that took a window of ours over) gets no gesture-gated access (the
// clipboard above all) when the program clicks its buttons or calls its functions. Such a script is
// handed to the page's process, where the engine loads our extension from the folder below, beside
// the code of the engine's backend; the extension evaluates it as a classic script of the page's main
// frame, in the page's own world, so its declarations are the page's globals and nothing of it is
// kept where page code could read or replace it.

#include <string_view>

namespace framework_webkitgtk {

inline constexpr std::string_view kPageExtensionFolder = "lyceo-page-extension";
// The message that carries a script to the extension: (ay script, b whether its value is wanted),
// answered with (b whether it ran without throwing, s its value as JSON text or the error's text).
inline constexpr std::string_view kScriptMessage = "brevaro-script";

}  // namespace framework_webkitgtk
