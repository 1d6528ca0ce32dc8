#include "framework/gtk/call_reader.hpp"

#include <glib.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "framework/bridge/channel_protocol.hpp"

namespace vk::framework::gtk {
namespace {

std::string_view view(const Part& part) {
  if (!part.text) return {};
  std::string_view text(part.text.get(), part.size);
  return text.substr(std::min(part.skip, text.size()));
}

}  // namespace

void GFreeDeleter::operator()(char* text) const { g_free(text); }

void CallParts::add(GText text, std::size_t size) {
  if (!overflow_ && bytes_ + size <= bridge::kMaxCallBytes) {
    bytes_ += size;
    parts_.push_back(Part{std::move(text), size, 1});
  } else {
    overflow_ = true;
    parts_.clear();
    bytes_ = 0;
  }
}

std::optional<std::vector<Part>> CallParts::finish(GText last, std::size_t size, bool last_part) {
  std::vector<Part> parts = last_part ? std::move(parts_) : std::vector<Part>{};
  const bool overflow = last_part && (overflow_ || bytes_ + size > bridge::kMaxCallBytes);
  drop();
  if (overflow) return std::nullopt;
  parts.push_back(Part{std::move(last), size, last_part ? std::size_t{1} : std::size_t{0}});
  return parts;
}

void CallParts::drop() {
  parts_.clear();
  bytes_ = 0;
  overflow_ = false;
}

CallReader::CallReader(std::function<void(std::size_t)> before_read)
    : before_read_(std::move(before_read)), thread_([this] { loop(); }) {}

CallReader::~CallReader() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

bool CallReader::submit(std::vector<Part> parts, Done done) {
  std::size_t size = 0;
  for (const Part& part : parts) size += part.size;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ || jobs_.size() >= kMaxWaitingCalls ||
        (!jobs_.empty() && waiting_bytes_ + size > kMaxWaitingBytes)) {
      return false;
    }
    waiting_bytes_ += size;
    jobs_.push_back(Job{std::move(parts), size, std::move(done)});
  }
  wake_.notify_one();
  return true;
}

void CallReader::loop() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    if (before_read_) before_read_(job.size);
    std::string joined;
    std::string_view text;
    if (job.parts.size() == 1) {
      text = view(job.parts.front());
    } else {
      joined.reserve(job.size);
      for (const Part& part : job.parts) joined.append(view(part));
      text = joined;
    }
    auto message = read_page_message(text);
    job.parts.clear();
    joined = std::string();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      waiting_bytes_ -= job.size;
    }
    job.done(std::move(message));
  }
}

}  // namespace vk::framework::gtk
