#pragma once
// A streamed answer the real-window tests hold at its first chunk until they
// release it, noting when it was asked for more and when it went.
#include <atomic>
#include <cstddef>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "framework/invocation.hpp"
#include "support/wait.hpp"

namespace vk::framework {

// A streamed answer of `chunks` mebibytes: "[" at once, then, once released,
// a string of "SECRET" and 'x's, then "]". It notes when it was first asked
// for more and when it went (its producer stopped).
struct StreamGate {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> started{false};
  std::atomic<bool> gone{false};
};

class GatedStream final : public AnswerStream {
 public:
  GatedStream(std::shared_ptr<StreamGate> gate, std::size_t chunks)
      : gate_(std::move(gate)), chunks_(chunks) {}
  ~GatedStream() override { gate_->gone = true; }
  std::string next() override {
    if (at_ == 0) {
      ++at_;
      return "[\"SECRET";
    }
    gate_->started = true;
    (void)gate_->released.wait_for(testing::kHangBound);
    if (at_ <= chunks_) {
      ++at_;
      return std::string(std::size_t{1} << 20, 'x');
    }
    if (at_++ == chunks_ + 1) return "\"]";
    return {};
  }

 private:
  std::shared_ptr<StreamGate> gate_;
  std::size_t chunks_;
  std::size_t at_ = 0;
};

}  // namespace vk::framework
