#pragma once
// Image and conversation export: a chat window hands over content it already holds (an image as a
// base64 data URL, a conversation as Markdown or HTML text, or a project migration file) and the
// user picks where it goes in the native save dialog. Every check runs before the dialog opens, so a
// refused request never shows one. The dialog is awaited without holding a thread (the user may take
// as long as they like); only the write runs on the blocking pool.
//
// A chat window is the application's own page in a window labelled "main" or "main-...": the caller
// is recognised by the calling webview's own label and its page's origin, so a remote page (a panel
// inside a chat window, or a chat window sent elsewhere) never exports.
//
// The file is written beside its place and then moved over it, so a write that fails keeps whatever
// file was there before.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "runtime/runtime.hpp"

namespace ipc {
class CommandTable;
}
namespace file_export {

inline constexpr std::string_view kNotAFilePathText = "The chosen location is not a file path";

// The page's calling webview is a chat window's own: labelled "main", or "main-" followed by more,
// and showing a page of the application's own origin.
bool is_chat_window(const framework::Webview& webview);

// Asks for a destination in the save dialog (title and suggested name only). Nothing when cancelled;
// kNotAFilePathText when the answer is no absolute path.
runtime::Task<std::expected<std::optional<std::filesystem::path>, std::string>> ask_save_path(
    framework::AppHandle app, std::string title, std::string filename);

// The dialog titled `title`, then the write of `bytes` to the chosen file on the blocking pool. True
// when written, false when cancelled.
runtime::Task<std::expected<bool, std::string>> save_with_dialog(framework::AppHandle app, std::string title,
                                                                 std::string filename, std::string bytes);

// Writes `bytes` to a new file beside `target` and moves it over `target`: the old file stays as it
// was unless the whole write succeeded. A symbolic link at `target` is written through (its target is
// replaced); an existing file keeps its permissions. Fails with the operating system's error text.
std::expected<void, std::string> write_replacing(const std::filesystem::path& target, std::string_view bytes);

// Installs `save_image` and `save_conversation` (their jobs go to the blocking pool of the runtime
// the command runs on).
void install_export_commands(ipc::CommandTable& table);

}  // namespace file_export

namespace image_export {

// The base64 length of the largest image, plus 128 for the header.
inline constexpr std::size_t kMaxDataUrlBytes = 44'739'372;
inline constexpr std::size_t kMaxImageBytes = 33'554'432;

inline constexpr std::string_view kChatOnlyText = "Image exports are available in chat windows only";
inline constexpr std::string_view kChooseFilenameText = "Choose an image filename";
inline constexpr std::string_view kTooLargeText =
    "Images larger than 32 MB must be saved from the file panel";
inline constexpr std::string_view kUnsupportedText = "Unsupported image format";
inline constexpr std::string_view kExtensionText = "The filename must match the image format";
inline constexpr std::string_view kInvalidDataText = "Invalid image data";
inline constexpr std::string_view kSizeText = "The image must contain between 1 byte and 32 MB";

// The decoded image, or the first refusal: the file name, the length, the header, the extension, the
// base64 payload (strict), the decoded size.
std::expected<std::string, std::string> parse_data_url(std::string_view filename, std::string_view data_url);

}  // namespace image_export

namespace conversation {

inline constexpr std::size_t kMaxMigrationBytes = 67'108'864;

inline constexpr std::string_view kChatOnlyText = "Conversation exports are available in chat windows only";
inline constexpr std::string_view kChooseFilenameText =
    "Choose a Markdown, HTML or Brevaro project migration filename";
inline constexpr std::string_view kMigrationTooLargeText =
    "Export fewer projects at a time; migration files must be at most 64 MiB";

enum class Kind { markdown, html, migration };

// The kind the file name's ending picks (case-sensitive), or kChooseFilenameText.
std::expected<Kind, std::string> kind_of(std::string_view filename);

}  // namespace conversation
