// The preview payload's limits.

#include "computer/preview.hpp"

#include <algorithm>

namespace computer::preview {

std::optional<std::string> validate_payload(const ComputerPreviewPayload& payload) {
  if (payload.locale.size() > max_locale_bytes)
    return std::string(language_text);
  if (payload.windows.size() > max_items)
    return std::string(too_many_text);
  for (auto item = payload.windows.begin(); item != payload.windows.end(); ++item) {
    if (item->id.empty() || item->id.size() > max_id_bytes || item->title.size() > max_title_bytes)
      return std::string(identity_text);
    if (std::any_of(payload.windows.begin(), item,
                    [&](const auto& earlier) { return earlier.id == item->id; }))
      return std::string(identity_text);
    if (item->image && (item->image->size() < image_prefix.size() || item->image->size() > max_image_bytes ||
                        !item->image->starts_with(image_prefix)))
      return std::string(frame_text);
    if (item->message && item->message->size() > max_message_bytes)
      return std::string(message_text);
  }
  return std::nullopt;
}

}  // namespace computer::preview
