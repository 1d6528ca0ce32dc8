// The parts of single instance that do not depend on the platform: the
// identifier's rules and the request as it travels.
#include <algorithm>
#include <string_view>

#include "platform/single_instance.hpp"

namespace vk::platform {
namespace {

constexpr std::string_view kMagic = "VKL1";

// Least significant byte first: 258 is written as the bytes 2, 1, 0, 0.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

}  // namespace

namespace detail {

bool valid_instance_identifier(std::string_view identifier) {
  // Dots pass the character check below, so the two special directory names must be refused here.
  if (identifier.empty() || identifier == "." || identifier == "..") return false;
  for (char c : identifier) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

// Works out a request's full length from the bytes received so far, without checking the magic.
// Absent means that more bytes are needed to tell. The result may exceed the bytes at hand, since
// the last text need not have arrived yet; a result above kMaxLaunchRequestSize means the request
// is too long.
std::optional<std::size_t> launch_request_length(std::span<const std::uint8_t> bytes) {
  auto u32_at = [&bytes](std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
           static_cast<std::uint32_t>(bytes[at + 3]) << 24;
  };
  constexpr std::size_t kTooLong = kMaxLaunchRequestSize + 1;
  if (bytes.size() < kMagic.size() + 4) return std::nullopt;
  const std::uint32_t count = u32_at(kMagic.size());
  // Not a request at all: as long as it is, the decoder refuses it.
  if (count == 0 || count > kMaxLaunchArguments + 1) return bytes.size();
  std::size_t at = kMagic.size() + 4;
  for (std::uint32_t i = 0; i < count; ++i) {
    // u32_at does no bounds check, so all four length bytes must be here first.
    if (bytes.size() < at + 4) return std::nullopt;
    at += 4 + static_cast<std::size_t>(u32_at(at));
    if (at > kMaxLaunchRequestSize) return kTooLong;
  }
  return at;
}

}  // namespace detail

// Shortens a request that is too large instead of failing. A working folder that does not fit is
// sent as an empty text, and arguments stop at the first that does not fit, so those sent are an
// unbroken run from the start.
std::vector<std::uint8_t> encode_launch_request(const LaunchRequest& request) {
  // The magic, the count, and each text with its length.
  constexpr std::size_t kHead = kMagic.size() + 4;
  const auto fits = [](std::size_t used, const std::string& text) {
    // The first test keeps the sum in the second from wrapping on a huge text.
    return text.size() <= kMaxLaunchRequestSize && used + 4 + text.size() <= kMaxLaunchRequestSize;
  };
  const bool folder_fits = fits(kHead, request.working_folder);
  // With the folder "/x" this is 8 + 4 + 2 = 14; an argument "ab" then brings it to 20.
  std::size_t used = kHead + 4 + (folder_fits ? request.working_folder.size() : 0);
  std::size_t sent = 0;
  while (sent < request.arguments.size() && sent < kMaxLaunchArguments &&
         fits(used, request.arguments[sent])) {
    used += 4 + request.arguments[sent].size();
    ++sent;
  }
  std::vector<std::uint8_t> out(kMagic.begin(), kMagic.end());
  out.reserve(used);
  // The working folder counts as a text too, so the count is at least 1 even without arguments.
  put_u32(out, static_cast<std::uint32_t>(sent + 1));
  auto put_text = [&out](std::string_view text) {
    put_u32(out, static_cast<std::uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
  };
  put_text(folder_fits ? std::string_view(request.working_folder) : std::string_view());
  for (std::size_t i = 0; i < sent; ++i) put_text(request.arguments[i]);
  return out;
}

// Accepts only a complete, exact request. Each take cuts its bytes off the front of the span, so
// the order of the calls is the order of the format.
std::optional<LaunchRequest> decode_launch_request(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxLaunchRequestSize) return std::nullopt;
  auto take = [&bytes](std::size_t count) -> std::optional<std::span<const std::uint8_t>> {
    if (bytes.size() < count) return std::nullopt;
    auto taken = bytes.first(count);
    bytes = bytes.subspan(count);
    return taken;
  };
  auto take_u32 = [&take]() -> std::optional<std::uint32_t> {
    auto raw = take(4);
    if (!raw) return std::nullopt;
    return static_cast<std::uint32_t>((*raw)[0]) | static_cast<std::uint32_t>((*raw)[1]) << 8 |
           static_cast<std::uint32_t>((*raw)[2]) << 16 |
           static_cast<std::uint32_t>((*raw)[3]) << 24;
  };
  auto magic = take(kMagic.size());
  if (!magic || !std::equal(magic->begin(), magic->end(), kMagic.begin())) return std::nullopt;
  auto count = take_u32();
  if (!count || *count == 0 || *count > kMaxLaunchArguments + 1) return std::nullopt;
  std::vector<std::string> texts;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto length = take_u32();
    if (!length) return std::nullopt;
    // The length is checked against the bytes left before anything is copied, so a false length
    // cannot cause a large allocation.
    auto text = take(*length);
    if (!text) return std::nullopt;
    texts.emplace_back(text->begin(), text->end());
  }
  // Bytes left over after the last text make the whole request invalid.
  if (!bytes.empty()) return std::nullopt;
  LaunchRequest request;
  // The first text exists because a count of 0 was refused above.
  request.working_folder = std::move(texts.front());
  request.arguments.assign(std::make_move_iterator(texts.begin() + 1),
                           std::make_move_iterator(texts.end()));
  return request;
}

}  // namespace vk::platform
