#pragma once
// The settings of one window of the application, as the configuration gives
// them. Plain data.
#include <string>

namespace vk::framework {

struct WindowSettings {
  std::string label = "main";
  bool create = true;
  std::string url = "index.html";
  std::string title;
  double width = 800;
  double height = 600;
};

}  // namespace vk::framework
