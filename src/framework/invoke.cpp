/*
 * Makes an asynchronous call synchronous: the calling thread blocks on a future that the
 * responder's sink fulfils.
 */
#include "framework/invoke.hpp"

#include <future>

namespace vk::framework {

Expected<std::string, std::string> invoke(App& app, std::string_view command,
                                          nlohmann::json arguments,
                                          std::optional<std::string> window_label) {
  std::promise<Answer> answered;
  auto answer = answered.get_future();
  app.invoke(Invocation(app.handle(), std::string(command), std::move(arguments),
                        std::move(window_label),
                        Responder([promise = std::move(answered)](Answer given) mutable {
                          promise.set_value(std::move(given));
                        })));
  // Returns even if the command drops its responder unanswered, since the destructor then rejects
  // and the result is an error text.
  Answer result = answer.get();
  if (result.ok) return std::move(result.json);
  return unexpected(std::move(result.json));
}

}  // namespace vk::framework
