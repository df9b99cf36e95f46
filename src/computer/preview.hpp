#pragma once
// The check of a preview payload (argument "payload" of `computer_preview`) before anything is shown.
// The readers are the payload's wire form (computer_preview.hpp); this is the part they cannot say.

#include <optional>
#include <string>
#include <string_view>

#include "computer/computer_preview.hpp"

namespace computer::preview {

inline constexpr std::string_view language_text = "Invalid preview language";
inline constexpr std::string_view too_many_text = "At most eight application previews can be shown";
inline constexpr std::string_view identity_text = "Invalid preview identity";
inline constexpr std::string_view frame_text = "Invalid preview frame";
inline constexpr std::string_view message_text = "Preview message is too long";
inline constexpr std::string_view image_prefix = "data:image/png;base64,";

inline constexpr std::size_t max_locale_bytes = 32;
inline constexpr std::size_t max_items = 8;
inline constexpr std::size_t max_id_bytes = 512;
inline constexpr std::size_t max_title_bytes = 512;
inline constexpr std::size_t max_image_bytes = 5'400'000;
inline constexpr std::size_t max_message_bytes = 2000;

// None when the payload may be shown, else the first refusal (checks in order, item by item).
std::optional<std::string> validate_payload(const ComputerPreviewPayload& payload);

}  // namespace computer::preview
