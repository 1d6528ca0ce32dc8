#include "app/desktop/documents.hpp"

#include <unicode/uchar.h>

#include <cstdint>
#include <utility>

#include "app/desktop/user_files.hpp"
#include "app/lossy_utf8.hpp"
#include "common/utf8.hpp"
#include "json/compact.hpp"
#include "json/reader.hpp"
#include "platform/file_identity.hpp"
#include "platform/file_system.hpp"
#include "platform/path_text.hpp"

namespace vk::app {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kStemLimit = 120;
constexpr std::string_view kDefaultStem = "chart";
// What the longest sibling adds to the stem: ".json" and ".tmp" (or ".bak").
constexpr std::string_view kLongestSiblingSuffix = ".json.tmp";

bool is_file_name_character(UChar32 c) {
  if (c < 0x80) {
    const auto ascii = static_cast<unsigned char>(c);
    return (ascii >= 'a' && ascii <= 'z') || (ascii >= 'A' && ascii <= 'Z') ||
           (ascii >= '0' && ascii <= '9') || ascii == ' ' || ascii == '-' || ascii == '.' ||
           ascii == '_';
  }
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) != 0) return true;
  const auto category = static_cast<UCharCategory>(u_charType(c));
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
         category == U_OTHER_NUMBER;
}

// The target's file name as UTF-8 text, or none when it has none or it is not
// UTF-8.
std::optional<std::string> file_name_text(const fs::path& target) {
  if (!target.has_filename()) return std::nullopt;
  auto exact = platform::utf8_path(target.filename());
  if (!exact) return std::nullopt;
  std::string name = std::move(*exact);
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) {
    return std::nullopt;
  }
  return name;
}

bool qualifies(const json::Value& input, const json::Value& meta) {
  if (!input.is_object() || !meta.is_object()) return false;
  const auto version = input.find("schemaVersion");
  return version != input.end() && version->is_number();
}

}  // namespace

std::optional<fs::path> documents_root(const framework::PathResolver& paths) {
  auto documents = paths.document_dir();
  if (!documents || documents->empty()) return std::nullopt;
  fs::path root = *documents / kDocumentFolderName;
  for (std::string_view folder : {kChartsFolder, kReportsFolder, kSessionsFolder}) {
    (void)platform::make_directories(root / folder);
  }
  return root;
}

std::string sanitize_file_name(std::string_view name) {
  std::string replaced;
  replaced.reserve(name.size());
  for (std::size_t at = 0; at < name.size();) {
    const Utf8Step step = decode_utf8_step(name, at);
    if (step.code_point != kInvalidUtf8 &&
        is_file_name_character(static_cast<UChar32>(step.code_point))) {
      replaced.append(name.substr(at, step.length));
    } else {
      replaced += '_';
    }
    at += step.length;
  }
  // Only spaces can be left as white space; then the dots, which may uncover
  // spaces that stay.
  std::string_view stem = replaced;
  const auto trim = [&stem](char c) {
    const auto first = stem.find_first_not_of(c);
    if (first == std::string_view::npos) {
      stem = {};
      return;
    }
    stem = stem.substr(first, stem.find_last_not_of(c) - first + 1);
  };
  trim(' ');
  trim('.');
  // The first 120 scalar values: every byte here is well-formed UTF-8.
  std::size_t end = 0;
  for (std::size_t count = 0; end < stem.size() && count < kStemLimit; ++count) {
    const auto lead = static_cast<std::uint8_t>(stem[end]);
    end += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  }
  stem = stem.substr(0, end);
  // Then whole characters off the end until the longest sibling's name fits.
  while (platform::file_name_length(stem) + kLongestSiblingSuffix.size() >
         platform::kMaxFileNameLength) {
    std::size_t last = stem.size() - 1;
    while (last > 0 && (static_cast<std::uint8_t>(stem[last]) & 0xC0) == 0x80) --last;
    stem = stem.substr(0, last);
  }
  return stem.empty() ? std::string(kDefaultStem) : std::string(stem);
}

Expected<void, std::error_code> write_file_atomically(const fs::path& target,
                                                      std::string_view content) {
  if (!file_name_text(target)) return unexpected(std::make_error_code(std::errc::invalid_argument));
  // A document no listing would show is not saved: the page would lose it.
  if (content.size() > kMaxDocumentBytes) {
    return unexpected(std::make_error_code(std::errc::file_too_large));
  }
  const fs::path temporary = sibling_path(target, ".tmp");
  // The backup is a copy made anew, never a write into whatever ".bak" is;
  // only a regular target is copied, read without following a link. One too
  // large to copy is kept where it is rather than replaced without a backup.
  if (auto kind = platform::entry_kind(target); kind && *kind == platform::EntryKind::RegularFile) {
    auto old = read_user_file(target, kMaxDocumentBytes);
    if (!old && old.error() == std::errc::file_too_large) return unexpected(old.error());
    if (old) (void)replace_file(temporary, sibling_path(target, ".bak"), *old);
  }
  return replace_file(temporary, target, content);
}

bool delete_file_with_siblings(const fs::path& target) {
  if (!file_name_text(target)) return false;
  bool removed = false;
  for (const fs::path& path :
       {target, sibling_path(target, ".bak"), sibling_path(target, ".tmp")}) {
    if (platform::remove_entry(path)) removed = true;
  }
  return removed;
}

std::vector<std::string> list_json_documents(const fs::path& folder) {
  std::vector<std::string> texts;
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  // Stepping with an error code: a listing that breaks off keeps what it has.
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    const fs::path& path = entries->path();
    if (path.extension() != ".json") continue;
    auto text = read_user_file(path, kMaxDocumentBytes);
    if (!text || !is_valid_utf8(*text)) continue;
    texts.push_back(std::move(*text));
  }
  return texts;
}

namespace {

// A document is handed on in slices of about this many bytes.
constexpr std::size_t kSliceBytes = std::size_t{1} << 20;

class DocumentList final : public framework::AnswerStream {
 public:
  DocumentList(std::vector<fs::path> paths, bool roster, ListingBudget::Lease lease,
               std::stop_token stop)
      : paths_(std::move(paths)),
        roster_(roster),
        lease_(std::move(lease)),
        stop_(std::move(stop)) {}

  std::string next() override {
    if (!started_) {
      started_ = true;
      return "[";
    }
    for (;;) {
      if (document_) return slice();
      if (next_path_ == paths_.size()) {
        if (ended_) return {};
        ended_ = true;
        return "]";
      }
      auto text = read_next();
      if (!text || !is_valid_utf8(*text)) continue;
      document_ = roster_ ? roster_entry(std::move(*text)) : std::move(*text);
      at_ = 0;
      std::string head = count_++ == 0 ? "\"" : ",\"";
      return head;
    }
  }

 private:
  // The next document's text, read no larger than the lease holds: a file
  // that has grown since is read once the lease has grown with it (waiting
  // its turn in the budget), and skipped, as one that cannot be read, when
  // that is refused.
  std::optional<std::string> read_next() {
    const fs::path& path = paths_[next_path_++];
    // A second time for a file replaced by a larger one between the look at
    // its size and the read.
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::error_code error;
      const auto status = fs::symlink_status(path, error);
      if (error || !fs::is_regular_file(status)) return std::nullopt;
      const std::uintmax_t size = fs::file_size(path, error);
      if (error || size > kMaxDocumentBytes) return std::nullopt;
      if (!lease_.grow_to(static_cast<std::size_t>(size), stop_)) return std::nullopt;
      auto text = read_user_file(path, lease_.bytes());
      if (text) return std::move(*text);
      if (text.error() != std::errc::file_too_large) return std::nullopt;
    }
    return std::nullopt;
  }

  // The next slice of the current document as the inside of a JSON string,
  // cut between characters; the closing quotation mark after the last.
  std::string slice() {
    const std::string& text = *document_;
    const std::size_t limit = std::min(text.size(), at_ + kSliceBytes);
    std::size_t end = limit;
    while (end < text.size() && end > at_ &&
           (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
      --end;
    }
    if (end == at_) end = limit;
    std::string out;
    json::append_json_string(out, std::string_view(text).substr(at_, end - at_));
    out.pop_back();
    out.erase(0, 1);
    at_ = end;
    if (at_ == text.size()) {
      out += '"';
      document_.reset();
    }
    return out;
  }

  std::vector<fs::path> paths_;
  bool roster_ = false;
  ListingBudget::Lease lease_;
  std::stop_token stop_;
  bool started_ = false;
  bool ended_ = false;
  std::size_t next_path_ = 0;
  std::size_t count_ = 0;
  std::optional<std::string> document_;
  std::size_t at_ = 0;
};

}  // namespace

Expected<std::unique_ptr<framework::AnswerStream>, std::string> json_document_list(
    const fs::path& folder, bool roster, ListingBudget& budget, std::stop_token stop) {
  // The folder's ".json" entries, in its order; what each is, is looked at
  // when it is read. The largest regular one within the limit is what the
  // listing holds at most.
  std::vector<fs::path> paths;
  std::size_t largest = 0;
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    if (entries->path().extension() != ".json") continue;
    paths.push_back(entries->path());
    std::error_code status_error;
    if (!entries->is_regular_file(status_error) || entries->is_symlink(status_error)) continue;
    const std::uintmax_t size = entries->file_size(status_error);
    if (!status_error && size <= kMaxDocumentBytes) {
      largest = std::max(largest, static_cast<std::size_t>(size));
    }
  }
  auto lease = budget.reserve(largest, stop);
  if (!lease) {
    return unexpected(std::string(stop.stop_requested() ? kListingsStopped : kTooManyListings));
  }
  return std::unique_ptr<framework::AnswerStream>(
      std::make_unique<DocumentList>(std::move(paths), roster, std::move(*lease), std::move(stop)));
}

std::string roster_entry(std::string text) {
  json::ReadOptions options;
  options.reject_duplicate_top_level_keys = true;
  auto read = json::read_json(text, options);
  if (!read) return text;
  json::Value* input = nullptr;
  json::Value* meta = nullptr;
  if (read->is_object()) {
    auto in = read->find("input");
    auto me = read->find("meta");
    if (in == read->end() || me == read->end()) return text;
    input = &*in;
    meta = &*me;
  } else if (read->is_array() && read->size() == 2) {
    input = &(*read)[0];
    meta = &(*read)[1];
  } else {
    return text;
  }
  if (!qualifies(*input, *meta)) return text;
  json::Value stub = json::Value::object();
  stub["input"] = std::move(*input);
  stub["meta"] = std::move(*meta);
  stub["rosterStub"] = true;
  auto compact = json::to_compact_json(stub);
  return compact ? std::move(*compact) : text;
}

std::string path_text(const fs::path& path) {
  return lossy_utf8(platform::display_path_bytes(path));
}

bool open_in_explorer(platform::Opener& opener, const fs::path& folder) {
  return opener.open_folder(folder).has_value();
}

}  // namespace vk::app
