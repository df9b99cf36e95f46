#include "desktop/file_export.hpp"

#include <sys/stat.h>

#include <array>
#include <system_error>

#include <boost/json.hpp>

#include "base/base64.hpp"
#include "base/files.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "desktop/commands.hpp"
#include "ipc/command_table.hpp"
#include "os/process.hpp"
#include "plugins/dialog.hpp"

namespace file_export {

namespace fs = std::filesystem;

namespace {

bool is_chat_label(std::string_view label) {
  return label == "main" || (label.size() > 4 && label.starts_with("main-"));
}

// Empty, a folder separator or a control character: no name the dialog should suggest.
bool valid_filename(std::string_view name) {
  if (name.empty())
    return false;
  for (std::size_t i = 0; i < name.size();) {
    auto decoded = base::utf8_decode_one(name.substr(i));
    const char32_t c = decoded ? decoded->code_point : U'\uFFFD';
    if (c == '/' || c == '\\' || c <= 0x1F || (c >= 0x7F && c <= 0x9F))
      return false;
    i += decoded ? decoded->length : 1;
  }
  return true;
}

std::string error_text(const base::FileError& error) {
  return error.code ? os::os_error_text(error.code.value()) : error.message;
}

}  // namespace

bool is_chat_window(const framework::Webview& webview) {
  if (!is_chat_label(webview.label()))
    return false;
  auto url = webview.url();
  return url && framework::is_app_origin(*url);
}

runtime::Task<std::expected<std::optional<fs::path>, std::string>> ask_save_path(framework::AppHandle app,
                                                                                 std::string title,
                                                                                 std::string filename) {
  framework::DialogRequest request;
  request.kind = "save";
  request.title = title;
  request.options = boost::json::object{{"title", title}, {"defaultPath", filename}};
  auto answered = co_await plugins::dialog::ask(app, std::move(request));
  // A dialog that went away without an answer counts as dismissed.
  if (!answered || answered->is_null())
    co_return std::nullopt;
  const framework::Json& answer = *answered;
  if (const auto* text = answer.if_string()) {
    // This export is the write the user chose the place for; no later copy may use it again.
    (void)plugins::dialog::take_chosen_for_saving(app, std::string_view(text->data(), text->size()));
    fs::path chosen(std::string(text->data(), text->size()));
    if (chosen.is_absolute() && chosen.has_filename())
      co_return chosen;
  }
  co_return std::unexpected(std::string(kNotAFilePathText));
}

runtime::Task<std::expected<bool, std::string>> save_with_dialog(framework::AppHandle app, std::string title,
                                                                 std::string filename, std::string bytes) {
  // The dialog is awaited without a thread; only the write goes to the blocking pool.
  auto chosen = co_await ask_save_path(std::move(app), std::move(title), std::move(filename));
  if (!chosen)
    co_return std::unexpected(std::move(chosen.error()));
  if (!*chosen)
    co_return false;
  auto job = [target = std::move(**chosen), bytes = std::move(bytes)]() -> std::expected<bool, std::string> {
    if (auto written = write_replacing(target, bytes); !written)
      return std::unexpected(std::move(written.error()));
    return true;
  };
  auto joined = co_await runtime::spawn_blocking(std::move(job));
  if (!joined)
    co_return std::unexpected(std::move(joined.error().message));
  co_return std::move(*joined);
}

std::expected<void, std::string> write_replacing(const fs::path& chosen, std::string_view bytes) {
  fs::path target = chosen;
  std::error_code ec;
  // A link is written through, as opening it for writing would.
  if (fs::is_symlink(fs::symlink_status(chosen, ec))) {
    fs::path resolved = fs::weakly_canonical(chosen, ec);
    if (!ec)
      target = resolved;
  }
  base::WriteOptions options;
  // The user's own file in a folder they chose: a new one is readable as any document they save.
  options.mode = 0644;
  // A short name of its own, so that a chosen name near the length limit can still be replaced.
  options.temp_path = target.parent_path() / ("." + base::random_hex(8) + ".export.tmp");
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    options.mode = st.st_mode & 07777;
  if (auto written = base::atomic_replace(target, bytes, options); !written)
    return std::unexpected(error_text(written.error()));
  return {};
}

namespace {

using ipc::AppHandle;
using ipc::Fallible;
using ipc::Webview;

runtime::Task<Fallible<bool>> save_image(AppHandle app, Webview webview, std::string filename,
                                         std::string data) {
  if (!is_chat_window(webview))
    co_return std::unexpected(std::string(image_export::kChatOnlyText));
  auto bytes = image_export::parse_data_url(filename, data);
  if (!bytes)
    co_return std::unexpected(std::move(bytes.error()));
  data.clear();
  data.shrink_to_fit();
  co_return co_await save_with_dialog(std::move(app), "Save image", std::move(filename), std::move(*bytes));
}

runtime::Task<Fallible<bool>> save_conversation(AppHandle app, Webview webview, std::string filename,
                                                std::string content) {
  if (!is_chat_window(webview))
    co_return std::unexpected(std::string(conversation::kChatOnlyText));
  auto kind = conversation::kind_of(filename);
  if (!kind)
    co_return std::unexpected(std::move(kind.error()));
  const bool migration = *kind == conversation::Kind::migration;
  if (migration && content.size() > conversation::kMaxMigrationBytes)
    co_return std::unexpected(std::string(conversation::kMigrationTooLargeText));
  co_return co_await save_with_dialog(std::move(app),
                                      migration ? "Save project migration" : "Save conversation",
                                      std::move(filename), std::move(content));
}

}  // namespace

void install_export_commands(ipc::CommandTable& table) {
  table.set_body<ipc::Cmd::save_image>(
      [](AppHandle app, Webview webview, std::string filename, std::string data) {
        return save_image(std::move(app), std::move(webview), std::move(filename), std::move(data));
      });
  table.set_body<ipc::Cmd::save_conversation>(
      [](AppHandle app, Webview webview, std::string filename, std::string content) {
        return save_conversation(std::move(app), std::move(webview), std::move(filename), std::move(content));
      });
}

}  // namespace file_export

namespace image_export {

namespace {

struct ImageType {
  std::string_view header;
  std::array<std::string_view, 2> extensions;
};

constexpr std::array<ImageType, 10> kTypes = {{
    {"data:image/png;base64", {"png", ""}},
    {"data:image/gif;base64", {"gif", ""}},
    {"data:image/bmp;base64", {"bmp", ""}},
    {"data:image/jpeg;base64", {"jpg", "jpeg"}},
    {"data:image/webp;base64", {"webp", ""}},
    {"data:image/avif;base64", {"avif", ""}},
    {"data:image/tiff;base64", {"tif", "tiff"}},
    {"data:image/x-icon;base64", {"ico", ""}},
    {"data:image/svg+xml;base64", {"svg", ""}},
    {"data:image/vnd.microsoft.icon;base64", {"ico", ""}},
}};

}  // namespace

std::expected<std::string, std::string> parse_data_url(std::string_view filename, std::string_view data_url) {
  auto fail = [](std::string_view text) { return std::unexpected(std::string(text)); };
  if (!file_export::valid_filename(filename))
    return fail(kChooseFilenameText);
  if (data_url.size() > kMaxDataUrlBytes)
    return fail(kTooLargeText);
  const auto comma = data_url.find(',');
  if (comma == std::string_view::npos)
    return fail(kUnsupportedText);
  const std::string_view header = data_url.substr(0, comma);
  const ImageType* type = nullptr;
  for (const ImageType& t : kTypes)
    if (t.header == header)
      type = &t;
  if (!type)
    return fail(kUnsupportedText);
  const auto dot = filename.rfind('.');
  const std::string extension =
      base::ascii_lower(dot == std::string_view::npos ? filename : filename.substr(dot + 1));
  bool matches = false;
  for (std::string_view e : type->extensions)
    matches = matches || (!e.empty() && e == extension);
  if (!matches)
    return fail(kExtensionText);
  auto bytes = base::base64_decode(data_url.substr(comma + 1));
  if (!bytes)
    return fail(kInvalidDataText);
  if (bytes->empty() || bytes->size() > kMaxImageBytes)
    return fail(kSizeText);
  return std::move(*bytes);
}

}  // namespace image_export

namespace conversation {

std::expected<Kind, std::string> kind_of(std::string_view filename) {
  if (file_export::valid_filename(filename)) {
    if (filename.ends_with(".brevaro-projects.json"))
      return Kind::migration;
    if (filename.ends_with(".md"))
      return Kind::markdown;
    if (filename.ends_with(".html"))
      return Kind::html;
  }
  return std::unexpected(std::string(kChooseFilenameText));
}

}  // namespace conversation
