#include "plugins/clipboard.hpp"

#include <set>

#include <boost/json.hpp>

#include "plugins/common.hpp"

namespace plugins::clipboard {

namespace json = boost::json;

void Clipboard::write_text(std::string text) {
  if (desktop_) {
    (void)desktop_->write_text(std::move(text));
    return;
  }
  std::lock_guard lock(mutex_);
  text_ = std::move(text);
  image_.reset();  // one clipboard holds one thing
}
std::optional<std::string> Clipboard::read_text() const {
  if (desktop_)
    return desktop_->read_text();
  std::lock_guard lock(mutex_);
  return text_;
}
std::expected<void, std::string> Clipboard::write_image(Image image) {
  if (static_cast<std::uint64_t>(image.width) * image.height * 4 != image.rgba.size())
    return std::unexpected("the image's pixels do not match its size");
  if (desktop_)
    return desktop_->write_image(std::move(image));
  std::lock_guard lock(mutex_);
  image_ = std::move(image);
  text_.reset();
  return {};
}
std::optional<Image> Clipboard::read_image() const {
  if (desktop_)
    return desktop_->read_image();
  std::lock_guard lock(mutex_);
  return image_;
}
void Clipboard::clear() {
  if (desktop_) {
    desktop_->clear();
    return;
  }
  std::lock_guard lock(mutex_);
  text_.reset();
  image_.reset();
}

std::expected<void, std::string> Plugin::initialize(framework::AppHandle& app, const framework::Json&) {
  app.manage_with<Clipboard>(app.backend().clipboard());
  return {};
}

bool Plugin::on_invoke(framework::Invoke& invoke) {
  static const std::set<std::string, std::less<>> kOthers = {"write_text", "read_text", "write_html",
                                                             "write_image", "clear"};
  const std::string& cmd = invoke.command();
  if (cmd == "read_image") {
    auto image = invoke.app().state<Clipboard>().read_image();
    if (!image) {
      invoke.resolver().reject(kNoImage);
      return true;
    }
    json::array pixels;
    pixels.reserve(image->rgba.size());
    for (auto b : image->rgba)
      pixels.push_back(b);
    invoke.resolver().resolve(
        json::object{{"width", image->width}, {"height", image->height}, {"rgba", std::move(pixels)}});
    return true;
  }
  if (!kOthers.contains(cmd))
    return false;
  invoke.resolver().reject(detail::not_supported("clipboard-manager", cmd));
  return true;
}

}  // namespace plugins::clipboard
