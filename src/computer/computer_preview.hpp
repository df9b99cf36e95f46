#pragma once
// The preview overlay's payload (argument `payload` of `computer_preview`) and the events it answers.

#include <optional>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "wire/wire.hpp"

namespace computer::preview {

// One window to preview. Undeclared keys are refused; the array form needs all five elements.
struct ComputerPreviewItem {
  std::string id;
  std::string bundle;
  std::string title;
  std::optional<std::string> image;  // a PNG data URL; the owner checks its kind and size
  std::optional<std::string> message;
};
BOOST_DESCRIBE_STRUCT(ComputerPreviewItem, (), (id, bundle, title, image, message))
constexpr wire::Record wire_traits(const ComputerPreviewItem*) {
  return {.name = "ComputerPreviewItem",
          .module = "verizorodar_uva::computer::preview",
          .rename_all = base::CaseRule::camel,
          .deny_unknown_fields = true};
}

// Undeclared keys are refused. "owner" and "locale" may be absent from the object; the array form
// still needs all six elements, since "windows" comes last.
struct ComputerPreviewPayload {
  std::optional<std::string> owner;
  bool visible = false;
  bool busy = false;
  std::string locale;
  std::string selected;
  std::vector<ComputerPreviewItem> windows;
};
BOOST_DESCRIBE_STRUCT(ComputerPreviewPayload, (), (owner, visible, busy, locale, selected, windows))
constexpr wire::Record wire_traits(const ComputerPreviewPayload*) {
  return wire::Record{.name = "ComputerPreviewPayload",
                      .module = "verizorodar_uva::computer::preview",
                      .rename_all = base::CaseRule::camel,
                      .deny_unknown_fields = true}
      .field("owner", {.defaulted = true})
      .field("locale", {.defaulted = true});
}

// One element of the result of `computer_preview`: what the user did with a previewed window.
struct ComputerPreviewEvent {
  std::string id;
  std::string action;
};
BOOST_DESCRIBE_STRUCT(ComputerPreviewEvent, (), (id, action))
constexpr wire::Record wire_traits(const ComputerPreviewEvent*) {
  return {.name = "ComputerPreviewEvent",
          .module = "verizorodar_uva::computer::preview",
          .rename_all = base::CaseRule::camel};
}

}  // namespace computer::preview
