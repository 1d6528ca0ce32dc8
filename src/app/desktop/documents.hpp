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

// The most a document may hold: the listings leave a larger file out, and a
// save refuses a larger text. The page's call that saves one must fit the
// window's bound on a call's text, escapes included.
inline constexpr std::size_t kMaxDocumentBytes = framework::bridge::kMaxCommandBodyBytes;
static_assert(framework::bridge::kMaxCallBytes >= 2 * kMaxDocumentBytes);

// Replaces `target` with `content` so that a crash at any point leaves the
// target holding either its old or its new content, whole. When the target
// is a regular file, its content is first written to a fresh ".tmp" sibling
// and renamed over the ".bak" sibling (a failure there is ignored); then the
// content goes to a fresh ".tmp" sibling, flushed, which is renamed over the
// target, and the folder is flushed. Siblings are made as write_fresh_file
// (user_files.hpp) makes them: nothing is written through a link. On failure the ".tmp"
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
