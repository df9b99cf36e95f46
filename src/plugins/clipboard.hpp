#pragma once
// The clipboard: the desktop's own where the backend reaches one, otherwise an in-process stand-in
// that keeps what was last written. Pages may read an image; native code may write and read both kinds.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/backend.hpp"

namespace plugins::clipboard {

using Image = framework::ClipboardImage;

class Clipboard {
 public:
  // Without a desktop clipboard, what is written stays in this process.
  explicit Clipboard(std::shared_ptr<framework::PlatformClipboard> desktop = nullptr)
      : desktop_(std::move(desktop)) {}

  void write_text(std::string text);
  std::optional<std::string> read_text() const;
  // Refused when the buffer does not hold width * height * 4 bytes.
  std::expected<void, std::string> write_image(Image image);
  std::optional<Image> read_image() const;
  // The image read without holding the caller: `answer` is called once, on the desktop clipboard's
  // thread (or at once, without one).
  void request_image(std::function<void(framework::ClipboardImageRead)> answer) const;
  void clear();

 private:
  const std::shared_ptr<framework::PlatformClipboard> desktop_;
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
  std::optional<Image> image_;
};

inline constexpr std::string_view kNoImage = "The clipboard holds no image";

class Plugin : public framework::Plugin {
 public:
  std::string_view name() const override { return "clipboard-manager"; }
  std::expected<void, std::string> initialize(framework::AppHandle& app,
                                              const framework::Json& settings) override;
  bool on_invoke(framework::Invoke& invoke) override;
};

}  // namespace plugins::clipboard
