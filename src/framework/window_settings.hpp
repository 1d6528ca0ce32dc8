#pragma once
// The settings of one window as the application's configuration gives them:
// plain data, read by the framework when it creates the window. Every field
// has the framework's default; several only mean something on some desktop
// systems and are kept so that a configuration says the same everywhere.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vk::framework {

enum class Theme : std::uint8_t { Light, Dark };
enum class TitleBarStyle : std::uint8_t { Visible, Transparent, Overlay };
enum class ScrollBarStyle : std::uint8_t { Default, FluentOverlay };
enum class BackgroundThrottling : std::uint8_t { Disabled, Suspend, Throttle };

struct Color {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 255;
  friend bool operator==(const Color&, const Color&) = default;
};

struct Position {
  double x = 0;
  double y = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// Keeps the window inside the monitor's work area, less this margin.
struct PreventOverflow {
  double margin_width = 0;
  double margin_height = 0;
  friend bool operator==(const PreventOverflow&, const PreventOverflow&) = default;
};

// Translucent window materials, by their system names ("mica", "blur", ...).
struct WindowEffects {
  std::vector<std::string> effects;
  std::optional<std::string> state;
  std::optional<double> radius;
  std::optional<Color> color;
  friend bool operator==(const WindowEffects&, const WindowEffects&) = default;
};

struct WindowSettings {
  std::string label = "main";
  // Created by the framework at start-up (otherwise only on request).
  bool create = true;
  // A page of the application (a path into the asset table) or an outside URL.
  std::string url = "index.html";
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<double> x;
  std::optional<double> y;
  bool center = false;
  // Unset follows the system's theme.
  std::optional<Theme> theme;

  bool drag_drop_enabled = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focus = true;
  bool focusable = true;
  bool visible = true;
  bool decorations = true;
  bool shadow = true;
  bool allow_link_preview = true;
  bool general_autofill_enabled = true;

  bool fullscreen = false;
  bool transparent = false;
  bool maximized = false;
  bool always_on_bottom = false;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool hidden_title = false;
  bool accept_first_mouse = false;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  bool javascript_disabled = false;
  bool disable_input_accessory_view = false;

  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  ScrollBarStyle scroll_bar_style = ScrollBarStyle::Default;

  std::optional<PreventOverflow> prevent_overflow;
  std::optional<std::string> user_agent;
  std::optional<std::string> window_classname;
  std::optional<Position> traffic_light_position;
  std::optional<std::string> tabbing_identifier;
  std::optional<std::string> additional_browser_args;
  std::optional<WindowEffects> window_effects;
  // The label of the parent window.
  std::optional<std::string> parent;
  std::optional<std::string> proxy_url;
  std::optional<bool> devtools;
  std::optional<Color> background_color;
  std::optional<BackgroundThrottling> background_throttling;
  std::optional<std::string> data_directory;
  std::optional<std::array<std::uint8_t, 16>> data_store_identifier;
  std::optional<std::string> activity_name;
  std::optional<std::string> created_by_activity_name;
  std::optional<std::string> requested_by_scene_identifier;

  friend bool operator==(const WindowSettings&, const WindowSettings&) = default;
};

}  // namespace vk::framework
