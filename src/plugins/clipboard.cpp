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
void Clipboard::request_image(std::function<void(framework::ClipboardImageRead)> answer) const {
  if (desktop_) {
    desktop_->request_image(std::move(answer));
    return;
  }
  answer(framework::ClipboardImageRead(read_image()));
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
    // Answered when the clipboard's holder has: the main thread is not held meanwhile.
    invoke.app().state<Clipboard>().request_image(
        [resolver = invoke.resolver()](framework::ClipboardImageRead image) mutable {
          if (!image) {
            resolver.reject(image.error());
            return;
          }
          if (!*image) {
            resolver.reject(kNoImage);
            return;
          }
          const Image& got = **image;
          json::array pixels;
          pixels.reserve(got.rgba.size());
          for (auto b : got.rgba)
            pixels.push_back(b);
          resolver.resolve(
              json::object{{"width", got.width}, {"height", got.height}, {"rgba", std::move(pixels)}});
        });
    return true;
  }
  if (!kOthers.contains(cmd))
    return false;
  invoke.resolver().reject(detail::not_supported("clipboard-manager", cmd));
  return true;
}

}  // namespace plugins::clipboard
