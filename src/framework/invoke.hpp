#pragma once
// A driver for tests: calls a command the way a page would and waits for its
// answer.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/expected.hpp"
#include "framework/app.hpp"

namespace vk::framework {

// Routes the call through the app (so unknown names, the dispatch helper and
// the runtime are all exercised) and waits for the answer: the result's JSON
// text, or the error's JSON text. Must not be called from a worker task.
[[nodiscard]] Expected<std::string, std::string> invoke(App& app, std::string_view command,
                                                        nlohmann::json arguments,
                                                        std::optional<std::string> window_label);

}  // namespace vk::framework
