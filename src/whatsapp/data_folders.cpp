/*
 * Prepares and checks the folders the connector keeps its data in, and tells whether a paired
 * session is stored. The app data root is made first and captured as an identity with its given
 * and canonical paths; later checks compare the disk with that capture. Subfolders must sit
 * exactly where the canonical base puts them, so a link or a redirected path is refused. Failures
 * of whatever cause come out as the one store error, without detail.
 */
#include "whatsapp/data_folders.hpp"

#include <optional>
#include <utility>

#include "platform/file_system.hpp"

// The layout:
//   <app data>/                             made with its parents on first use
//   <app data>/whatsapp-auth/               made before every connector start
//   <app data>/whatsapp-auth/session-velkor made by the connector only; its
//                                           presence means a paired session
//   <app data>/whatsapp-web-cache/          made before every connector start

namespace vk::whatsapp {
namespace {

using platform::DirectoryIdentity;
using platform::IfMissing;

// The shared error of this code; callers replace the error of an inner step with it and lose
// nothing, since the inner steps give the same one.
tl::unexpected<BridgeError> store_error() { return tl::unexpected(BridgeError(kStore)); }

// open_directory_identity with every error dropped: none means a failure.
// With IfMissing::Absent a missing directory gives a present empty optional.
std::optional<std::optional<DirectoryIdentity>> directory_identity(
    const std::filesystem::path& path, IfMissing if_missing) {
  auto identity = platform::open_directory_identity(path, if_missing);
  if (!identity) return std::nullopt;
  return std::move(*identity);
}

// Flattens both layers: an error and a missing directory each give none, for callers that need the
// directory to be there.
std::optional<DirectoryIdentity> existing_directory(const std::filesystem::path& path) {
  auto identity = directory_identity(path, IfMissing::Fail);
  if (!identity || !*identity) return std::nullopt;
  return std::move(**identity);
}

std::optional<std::filesystem::path> canonical_form(const std::filesystem::path& path) {
  auto resolved = platform::canonical_path(path);
  if (!resolved) return std::nullopt;
  return std::move(*resolved);
}

// Whether the folder at `path`, when there is one, is a real directory whose
// canonical path is exactly `expected`, inside `canonical_base`.
bool absent_or_in_place(const std::filesystem::path& path, const std::filesystem::path& expected,
                        const std::filesystem::path& canonical_base) {
  const auto identity = directory_identity(path, IfMissing::Absent);
  if (!identity) return false;
  // A missing folder is accepted because the connector makes the session folder later, and the
  // auth folder may not be made yet.
  if (!*identity) return true;
  const auto resolved = canonical_form(path);
  // Comparing the resolved path with the expected one also shows a redirection higher up, which a
  // look at the last entry alone would miss.
  return resolved && *resolved == expected && platform::path_is_within(canonical_base, *resolved);
}

}  // namespace

// A kind that cannot be read is refused like a link. Other kinds pass, so success does not mean
// that the path is a directory.
Expected<void, BridgeError> ensure_not_link(const std::filesystem::path& path) {
  const auto kind = platform::entry_kind(path);
  if (!kind || *kind == platform::EntryKind::Link) return store_error();
  return {};
}

Expected<ConnectorDataRoot, BridgeError> prepare_connector_data_root(const BridgeHost& host) {
  auto folder = host.app_data_folder();
  if (!folder) return store_error();
  // Taken before the folder is made, to learn whether it existed. An empty inner value is the
  // first use, not an error.
  const auto before = directory_identity(*folder, IfMissing::Absent);
  if (!before) return store_error();
  if (!platform::make_directories(*folder)) return store_error();
  const auto after = existing_directory(*folder);
  if (!after) return store_error();
  // There is something to compare with only if the folder existed before; making directories must
  // not have led to a different one.
  if (*before && !platform::same_directory(**before, *after)) return store_error();

  auto canonical_folder = canonical_form(*folder);
  if (!canonical_folder) return store_error();
  // Opened through the canonical path and matched with the given path, so the two names are shown
  // to lead to one directory. This identity is the one kept in the result.
  auto identity = existing_directory(*canonical_folder);
  if (!identity || !platform::same_directory(*identity, *after)) return store_error();

  // A second look at the given path, after the canonical one was resolved, catches a folder
  // replaced or redirected during the steps above.
  const auto again = existing_directory(*folder);
  if (!again || !platform::same_directory(*again, *after)) return store_error();
  const auto canonical_again = canonical_form(*folder);
  if (!canonical_again || *canonical_again != *canonical_folder) return store_error();

  return ConnectorDataRoot{std::move(*identity), std::move(*folder), std::move(*canonical_folder)};
}

// Makes nothing; compares the present disk with an earlier capture. Callers run it again around
// later steps, since the capture itself does not stop the folder from changing.
Expected<void, BridgeError> verify_connector_data_root(const ConnectorDataRoot& root) {
  const auto current = existing_directory(root.path);
  if (!current) return store_error();
  const auto canonical_now = canonical_form(root.path);
  if (!canonical_now) return store_error();
  const auto at_canonical = existing_directory(root.canonical_path);
  if (!at_canonical) return store_error();
  // Three things must agree: the captured identity, the directory now at the given path and the
  // one at the canonical path. If the folder was renamed and a new one made in its place, the path
  // reads the same but the identity differs.
  if (!platform::same_directory(root.identity, *current) ||
      !platform::same_directory(*at_canonical, *current) || *canonical_now != root.canonical_path) {
    return store_error();
  }
  return {};
}

Expected<std::filesystem::path, BridgeError> ensure_data_subfolder(
    const std::filesystem::path& base, std::string_view name) {
  const auto canonical_base = canonical_form(base);
  if (!canonical_base) return store_error();
  const std::filesystem::path folder = base / name;
  // Checked before making anything, so that folders are not created through a link.
  if (!ensure_not_link(base) || !ensure_not_link(folder)) return store_error();
  if (!platform::make_directories(folder)) return store_error();
  // Checked again because the entry may have appeared or changed between the first check and the
  // making.
  if (!ensure_not_link(folder)) return store_error();
  auto canonical_folder = canonical_form(folder);
  // The result must be the canonical base plus the name and nothing else: with base /data/app and
  // name whatsapp-auth, a folder resolving to /data/other/whatsapp-auth is refused.
  if (!canonical_folder || *canonical_folder != *canonical_base / name ||
      !platform::path_is_within(*canonical_base, *canonical_folder)) {
    return store_error();
  }
  return std::move(*canonical_folder);
}

// Makes no folder and does not require one: the answer is where the session belongs, whether or
// not it exists yet.
Expected<std::filesystem::path, BridgeError> connector_session_path(
    const std::filesystem::path& canonical_app_data) {
  const auto canonical_root = canonical_form(canonical_app_data);
  if (!canonical_root) return store_error();
  const std::filesystem::path auth = canonical_app_data / kAuthFolder;
  const std::filesystem::path session = auth / kSessionFolder;
  if (!ensure_not_link(canonical_app_data) || !ensure_not_link(auth) || !ensure_not_link(session)) {
    return store_error();
  }
  // Built from the canonical root rather than the path passed in, as the resolved folders are
  // compared with these for exact equality.
  const std::filesystem::path expected_auth = *canonical_root / kAuthFolder;
  const std::filesystem::path expected_session = expected_auth / kSessionFolder;
  if (!absent_or_in_place(auth, expected_auth, *canonical_root) ||
      !absent_or_in_place(session, expected_session, *canonical_root)) {
    return store_error();
  }
  return expected_session;
}

// The auth folder comes first because the session path lies under it. The session folder is
// checked but not made, since its presence would read as a paired session.
Expected<void, BridgeError> ensure_connector_data_folders(
    const std::filesystem::path& canonical_app_data) {
  if (!ensure_data_subfolder(canonical_app_data, kAuthFolder)) return store_error();
  if (!connector_session_path(canonical_app_data)) return store_error();
  if (!ensure_data_subfolder(canonical_app_data, kWebCacheFolder)) return store_error();
  return {};
}

// Asking has a side effect: the app data folder is made if it is missing. The auth and session
// folders are not, so a first call does not create the thing it looks for.
Expected<bool, BridgeError> has_stored_whatsapp_session(const BridgeHost& host) {
  const auto root = prepare_connector_data_root(host);
  if (!root) return store_error();
  if (!verify_connector_data_root(*root)) return store_error();
  const auto session = connector_session_path(root->canonical_path);
  if (!session) return store_error();
  // Repeated after the session path was worked out, so a root swapped during that step gives an
  // error instead of an answer about another folder.
  if (!verify_connector_data_root(*root)) return store_error();
  // Existence alone decides; the contents of the session folder are not read.
  return platform::exists_following_links(*session);
}

}  // namespace vk::whatsapp
