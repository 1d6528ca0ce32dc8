#pragma once
// The page side of the bridge between a window's pages and the native side,
// shared by every window back end that shows pages in a web engine. Each
// script is a text of its own file beside this header, compiled in.
//
//   page bridge  `window.__VK_INTERNALS__` (invoke, listen, unlisten), in
//                the page's own world, at document start of every page,
//                before the plugins' scripts;
//   channel      the world that alone reaches the native message channel:
//                carries calls out and answers back to the page bridge;
//   frame guard  at document start of every document in a frame: stops one
//                of the application's origin (its srcdoc documents
//                included), which no page may frame.
//
// No toolkit type and no state: the texts are constant for the program's
// life. Thread-safe.
#include <string_view>

namespace vk::framework::bridge {

[[nodiscard]] std::string_view page_bridge_script();
[[nodiscard]] std::string_view channel_script();
[[nodiscard]] std::string_view frame_guard_script();

}  // namespace vk::framework::bridge
