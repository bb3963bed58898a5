// Console streams that keep everything printed, for tests whose code prints from other threads.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "console/console.h"

namespace tarnix::testing {

// Standard output and standard error in one text, readable from the test's thread while another
// thread prints; nothing to read on standard input.
class CapturedStreams final : public console::Streams {
 public:
  void Out(std::string_view text) override {
    std::lock_guard lock(mutex_);
    out_ += text;
  }
  void Err(std::string_view text) override { Out(text); }
  std::optional<std::string> ReadLine() override { return std::nullopt; }
  std::string Text() const {
    std::lock_guard lock(mutex_);
    return out_;
  }

 private:
  mutable std::mutex mutex_;
  std::string out_;
};

}  // namespace tarnix::testing
