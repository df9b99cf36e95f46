#pragma once
// The clipboard: an in-process stand-in that keeps what was last written (there is no desktop
// clipboard to reach). Pages may read an image; native code may write and read both kinds.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.hpp"

namespace plugins::clipboard {

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

class Clipboard {
 public:
  void write_text(std::string text);
  std::optional<std::string> read_text() const;
  // Refused when the buffer does not hold width * height * 4 bytes.
  std::expected<void, std::string> write_image(Image image);
  std::optional<Image> read_image() const;
  void clear();

 private:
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
