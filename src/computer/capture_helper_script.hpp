#pragma once
// The capture helper: a Windows PowerShell script, kept here as text and handed to powershell.exe
// whole at every capture (as -EncodedCommand), that compiles a small C# class and uses it to verify
// one window, render it to a PNG and collect its accessible text through UI Automation.
//
// It reads one JSON request on its standard input (handle, pid, started, left, top, right, bottom,
// image, text, foreground) and writes one compact JSON result on its standard output (image, width,
// height, text, truncated, textError, error), UTF-8 without a byte order mark. Before and after each
// stage, and before each accessibility node, it checks that the window, its process, its rectangle,
// its visibility and (where asked) its foreground state are as the request says and that the input
// desktop is the user's own; any difference ends the capture with a sentence in "error". It exits with
// 1 only when the script itself cannot run (its class does not compile, the request cannot be read).
//
// Text is cut to 16000 UTF-16 units in all, 2000 a value, always on a character boundary (a surrogate
// pair is never split, so the output stays valid UTF-8).

#include <string_view>

namespace computer::windows {

// The whole script; encoded as UTF-16LE and base64 it must stay within 30000 characters (11250
// UTF-16 units of script).
std::string_view capture_helper_script();

}  // namespace computer::windows
