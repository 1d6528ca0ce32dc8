#pragma once
// The practitioner's document folder: "Velkor Orvane" in the user's Documents
// folder, with "Charts" (chart documents), "Reports" and "ClientSessions"
// (client-session documents). Documents are JSON files the page writes and
// reads back as text; the native side looks into a chart only for the
// roster's head check. Nothing here takes a lock: a listing may read while a
// save replaces a file, and sees the old or the new file whole (saves rename
// into place). No name or path from the page reaches a shell.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/desktop/listing_budget.hpp"
#include "common/expected.hpp"
#include "framework/app_handle.hpp"
#include "framework/bridge/channel_protocol.hpp"
#include "framework/invocation.hpp"
#include "platform/file_system.hpp"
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
// result is "chart". The stem is then cut at a character boundary until its
// longest sibling ("STEM.json.tmp") fits the system's file-name limit
// (platform::kMaxFileNameLength). The stem never holds a separator or a "..".
// `name` is UTF-8 (each maximal ill-formed subsequence counts as one
// character to replace).
[[nodiscard]] std::string sanitize_file_name(std::string_view name);

// `target` with its full file name followed by `suffix` (".tmp", ".bak").
[[nodiscard]] std::filesystem::path sibling_path(const std::filesystem::path& target,
                                                 std::string_view suffix);

// The most a document may hold: the listings leave a larger file out, and a
// save refuses a larger text. The page's call that saves one must fit the
// window's bound on a call's text, escapes included.
inline constexpr std::size_t kMaxDocumentBytes = framework::bridge::kMaxCommandBodyBytes;
static_assert(framework::bridge::kMaxCallBytes >= 2 * kMaxDocumentBytes);

// The whole content of a regular file in the user's folders, at most `limit`
// bytes. A link at the path's end is not followed (ELOOP); a folder (EISDIR)
// or any other entry that is not a regular file (EINVAL) is refused at once,
// without waiting on it; a longer file fails with EFBIG. Other errors are
// the system's.
[[nodiscard]] Expected<std::string, std::error_code> read_user_file(
    const std::filesystem::path& path, std::size_t limit);

// Makes `path` a new regular file holding `content`, flushed to disk
// (fsync). What was left there before is removed first when it is a regular
// file or a link (the link itself, never what it names); a folder or any
// other entry is left alone and the write fails (EEXIST). The file is
// created exclusively and never through a link, so nothing outside the
// folder is ever written. With `permissions` it is made with exactly those
// (as platform::write_file_synced makes it) before anything is written.
[[nodiscard]] Expected<void, std::error_code> write_fresh_file(
    const std::filesystem::path& path, std::string_view content,
    std::optional<platform::FilePermissions> permissions = std::nullopt);

// Renames `from` over `to` and flushes the folder of `to`, so the rename
// survives a crash.
[[nodiscard]] Expected<void, std::error_code> rename_synced(const std::filesystem::path& from,
                                                            const std::filesystem::path& to);

// Replaces `target` with `content` so that a crash at any point leaves the
// target holding either its old or its new content, whole. When the target
// is a regular file, its content is first written to a fresh ".tmp" sibling
// and renamed over the ".bak" sibling (a failure there is ignored); then the
// content goes to a fresh ".tmp" sibling, flushed, which is renamed over the
// target, and the folder is flushed. Siblings are made as write_fresh_file
// makes them: nothing is written through a link. On failure the ".tmp"
// sibling we made is removed and the target is untouched. Fails (EINVAL)
// when the target has no file name or a name that is not UTF-8, and
// (EFBIG), writing nothing, when the content or a regular target is larger
// than kMaxDocumentBytes.
[[nodiscard]] Expected<void, std::error_code> write_file_atomically(
    const std::filesystem::path& target, std::string_view content);

// Removes the target, its ".bak" and its ".tmp" sibling, in this order, each
// failure ignored. True when at least one was removed; false without touching
// anything when the target has no file name or one that is not UTF-8.
[[nodiscard]] bool delete_file_with_siblings(const std::filesystem::path& target);

// The text of every readable, UTF-8 regular file directly in `folder` whose
// extension is exactly "json", in the order the folder lists them. Folders,
// links, special files (FIFOs, devices), files over kMaxDocumentBytes,
// siblings (".tmp", ".bak"), other extensions and unreadable files are left
// out without waiting on any of them; an unreadable folder gives an empty
// list.
[[nodiscard]] std::vector<std::string> list_json_documents(const std::filesystem::path& folder);

// The documents list_json_documents gives (each turned into its roster entry
// when `roster`), as the JSON text of the array of their texts, made piece by
// piece: the folder is listed now, and each document is read only once the
// text before it has been taken, then handed on in slices of about 1 MiB, so
// at most one document is held at a time. Before anything is read, the size
// of the largest document is reserved in `budget` (waiting its turn there)
// and held until the stream goes; a document that has grown since is read
// once the reservation has grown too, and skipped when it cannot. Errors:
// kTooManyListings when the wait ran out, kListingsStopped when `stop` was
// requested (which also ends a later wait of the stream). Blocking (it
// lists the folder and may wait); the stream is then used by one thread at a
// time.
[[nodiscard]] Expected<std::unique_ptr<framework::AnswerStream>, std::string> json_document_list(
    const std::filesystem::path& folder, bool roster, ListingBudget& budget,
    std::stop_token stop = {});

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
