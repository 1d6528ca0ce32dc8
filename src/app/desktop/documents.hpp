#pragma once
// The practitioner's document folder: "Velkor Orvane" in the user's Documents
// folder, with "Charts" (chart documents), "Reports" and "ClientSessions"
// (client-session documents). Documents are JSON files the page writes and
// reads back as text; the native side looks into a chart only for the
// roster's head check. Nothing here takes a lock: the commands run on the
// main thread, one at a time. No name or path from the page reaches a shell.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/expected.hpp"
#include "framework/app_handle.hpp"
#include "platform/opener.hpp"

namespace vk::app {

inline constexpr std::string_view kDocumentFolderName = "Velkor Orvane";
inline constexpr std::string_view kChartsFolder = "Charts";
inline constexpr std::string_view kReportsFolder = "Reports";
inline constexpr std::string_view kSessionsFolder = "ClientSessions";

// The document root, or none when the Documents folder cannot be resolved.
// Creates the three sub-folders (and the root) on every call, ignoring
// failures, so a folder deleted behind the program's back comes back.
[[nodiscard]] std::optional<std::filesystem::path> documents_root(
    const framework::PathResolver& paths);

// A user-given name as a file stem: every character that is not alphanumeric
// (ASCII letters and digits, Unicode Alphabetic, or general category Nd, Nl,
// No) nor one of " -._" becomes one "_"; surrounding spaces, then surrounding
// dots are removed; the first 120 Unicode scalar values are kept; an empty
// result is "chart". The stem never holds a separator or a "..". `name` is
// UTF-8 (an ill-formed byte counts as one character to replace).
[[nodiscard]] std::string sanitize_file_name(std::string_view name);

// `target` with its full file name followed by `suffix` (".tmp", ".bak").
[[nodiscard]] std::filesystem::path sibling_path(const std::filesystem::path& target,
                                                 std::string_view suffix);

// The whole file as bytes, following links; fails on a folder or any read
// error.
[[nodiscard]] Expected<std::string, std::error_code> read_whole_file(
    const std::filesystem::path& path);

// Creates or truncates `path`, writes `content` whole and flushes it to disk
// (fsync) before closing.
[[nodiscard]] Expected<void, std::error_code> write_synced_file(const std::filesystem::path& path,
                                                                std::string_view content);

// Renames `from` over `to` and flushes the folder of `to`, so the rename
// survives a crash.
[[nodiscard]] Expected<void, std::error_code> rename_synced(const std::filesystem::path& from,
                                                            const std::filesystem::path& to);

// Replaces `target` with `content` so that a crash at any point leaves the
// target holding either its old or its new content, whole: the content goes
// to the ".tmp" sibling, flushed; an existing target is copied to the ".bak"
// sibling (a failed copy is ignored); the ".tmp" sibling is renamed over the
// target and the folder flushed. On failure the ".tmp" sibling is removed and
// the target is untouched. Fails (EINVAL) when the target has no file name or
// a name that is not UTF-8.
[[nodiscard]] Expected<void, std::error_code> write_file_atomically(
    const std::filesystem::path& target, std::string_view content);

// Removes the target, its ".bak" and its ".tmp" sibling, in this order, each
// failure ignored. True when at least one was removed; false without touching
// anything when the target has no file name or one that is not UTF-8.
[[nodiscard]] bool delete_file_with_siblings(const std::filesystem::path& target);

// The text of every readable, UTF-8 file directly in `folder` whose extension
// is exactly "json", in the order the folder lists them. Folders, siblings
// (".tmp", ".bak"), other extensions and unreadable files are left out; an
// unreadable folder gives an empty list.
[[nodiscard]] std::vector<std::string> list_json_documents(const std::filesystem::path& folder);

// The roster entry of one chart text: the compact
// {"input":...,"meta":...,"rosterStub":true} (keys in byte order at every
// level) when the text is a chart head (an object with "input" and "meta", or
// the two as a two-element array) whose "input" is an object with a numeric
// "schemaVersion" and whose "meta" is an object; otherwise the text itself.
[[nodiscard]] std::string roster_entry(std::string text);

// A path as text for the page: each ill-formed UTF-8 sequence becomes U+FFFD.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

// Hands `folder` to the desktop's file manager; true once it has started.
[[nodiscard]] bool open_in_explorer(platform::Opener& opener, const std::filesystem::path& folder);

}  // namespace vk::app
