#pragma once
// The nine document commands. The three listings run off the main thread
// and hand their answer on piece by piece (a document at a time, see
// json_document_list); the others are synchronous (main thread). Each answers
// every calling window, and reports failure in its value (null, false or an
// empty array), never as a rejection beyond the router's argument errors.
// Each resolves the document root afresh, which recreates its folders.
#include "framework/invocation.hpp"

namespace vk::app {

// {"root", "charts", "reports"} as path texts, or null.
void vk_paths(framework::Invocation invocation);
// `sub`: "charts", "reports" or "sessions" opens that folder, anything else
// (or none) the root. True once the file manager has started. Needs the
// ShellServices state.
void open_vk_folder(framework::Invocation invocation);
// The texts of the ".json" files of "Charts" / "ClientSessions".
void list_chart_files(framework::Invocation invocation);
void list_session_files(framework::Invocation invocation);
// `name`, `json`: the full path of the saved file, or null.
void save_chart_file(framework::Invocation invocation);
void save_session_file(framework::Invocation invocation);
// `name`: true when the file or one of its siblings was removed.
void delete_chart_file(framework::Invocation invocation);
void delete_session_file(framework::Invocation invocation);
// One entry per chart file: its roster stub, or its text.
void list_chart_roster_files(framework::Invocation invocation);

}  // namespace vk::app
