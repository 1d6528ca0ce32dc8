#pragma once
// What the shell's commands reach of the desktop beyond the application's
// paths: the opener that hands folders to the file manager, and each
// window's budget for its document listings in flight. Registered once at
// start-up and never changed, so it is read without a lock.
#include <memory>
#include <utility>

#include "app/desktop/listing_budget.hpp"
#include "platform/opener.hpp"

namespace vk::app {

struct ShellServices {
  explicit ShellServices(std::shared_ptr<platform::Opener> opener_in)
      : opener(std::move(opener_in)) {}
  const std::shared_ptr<platform::Opener> opener;
  const std::shared_ptr<WindowListingBudgets> listings = std::make_shared<WindowListingBudgets>();
};

}  // namespace vk::app
