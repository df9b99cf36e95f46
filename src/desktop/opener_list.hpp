#pragma once
// The body of `list_openers`: the cached opener list for a path, looked up on the blocking pool.

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/file_openers.hpp"
#include "runtime/runtime.hpp"

namespace file_openers {

inline constexpr std::string_view lookup_failed_format = "Application lookup failed: {}";

// The path is passed on unchecked and unchanged. A failure text of the cache is the answer; a job that
// panicked or was cancelled gives "Application lookup failed: {}" with the job failure's text.
using OpenerSource = std::function<std::expected<std::vector<OpenerApp>, std::string>(std::string_view path)>;
runtime::Task<std::expected<std::vector<OpenerApp>, std::string>> list_openers(runtime::Runtime& rt,
                                                                               std::string path,
                                                                               OpenerSource source = {});

// The command's result: the JSON array of {"name","icon","default"} objects in list order.
std::string openers_json(const std::vector<OpenerApp>& apps);

}  // namespace file_openers
