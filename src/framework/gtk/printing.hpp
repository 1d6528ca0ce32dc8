#pragma once
// Printing a webview's page without a dialog: the printers are searched
// without waiting (a virtual one, such as printing to a file, does not
// count), then the page goes to the default or first one. The search is
// bounded: a print system that does not answer within kPrinterSearchSeconds
// counts as none. Main thread.
#include <webkit2/webkit2.h>

#include <string_view>

#include "framework/backend.hpp"

namespace vk::framework::gtk {

inline constexpr unsigned kPrinterSearchSeconds = 10;
inline constexpr std::string_view kNoPrinter = "no printer is available";

// Prints `view`'s page; `done` runs once on the main thread with the outcome
// ("no printer is available", "no printer answered within 10 seconds",
// "printing failed: ...", "the window is closed"). Holds a reference to
// `view` until then.
void print_page(WebKitWebView* view, PrintDone done);

}  // namespace vk::framework::gtk
