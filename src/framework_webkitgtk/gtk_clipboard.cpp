#include "framework_webkitgtk/gtk_clipboard.hpp"

namespace framework_webkitgtk {

namespace {

class GtkClipboard final : public framework::PlatformClipboard {
 public:
  std::expected<void, std::string> write_text(std::string) override { return {}; }
  std::optional<std::string> read_text() override { return std::nullopt; }
  std::expected<void, std::string> write_image(framework::ClipboardImage) override { return {}; }
  std::optional<framework::ClipboardImage> read_image() override { return std::nullopt; }
  void clear() override {}
};

}  // namespace

std::shared_ptr<framework::PlatformClipboard> make_gtk_clipboard() {
  return std::make_shared<GtkClipboard>();
}

}  // namespace framework_webkitgtk
