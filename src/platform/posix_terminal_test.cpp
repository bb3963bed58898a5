// The standard streams on their file descriptors: every byte out, lines in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/terminal.h"

namespace tarnix::platform {
namespace {

// Puts one end of a pipe in place of a standard descriptor for the test's duration.
class PipedDescriptor {
 public:
  explicit PipedDescriptor(int target) : target_(target) {
    EXPECT_EQ(::pipe(ends_), 0);
    saved_ = ::dup(target_);
    ::dup2(target_ == STDIN_FILENO ? ends_[0] : ends_[1], target_);
  }
  ~PipedDescriptor() {
    ::dup2(saved_, target_);
    ::close(saved_);
    ::close(ends_[0]);
    if (ends_[1] >= 0) ::close(ends_[1]);
  }
  void Feed(const std::string& text) {
    EXPECT_EQ(::write(ends_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // The reader sees the end of input once no write end is left.
    ::close(ends_[1]);
    ends_[1] = -1;
  }
  std::string Drain() {
    std::string text;
    ::fcntl(ends_[0], F_SETFL, O_NONBLOCK);
    char buffer[4096];
    for (ssize_t n; (n = ::read(ends_[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    return text;
  }

 private:
  int target_;
  int ends_[2] = {-1, -1};
  int saved_ = -1;
};

TEST(StandardStreams, WritesEveryByte) {
  PipedDescriptor error(STDERR_FILENO);
  const std::string text = std::string(3000, 'x') + "\n\xe2\x94\x81 end\n";
  WriteStandard(StandardStream::kError, text);
  WriteStandard(StandardStream::kError, "");
  EXPECT_EQ(error.Drain(), text);
}

TEST(StandardStreams, ReadsLinesUntilTheEnd) {
  PipedDescriptor input(STDIN_FILENO);
  input.Feed("yes\n\n  spaced  \r\nlast without a break");
  std::clearerr(stdin);
  EXPECT_EQ(ReadStandardInputLine(), "yes");
  EXPECT_EQ(ReadStandardInputLine(), "");
  EXPECT_EQ(ReadStandardInputLine(), "  spaced  \r");
  EXPECT_EQ(ReadStandardInputLine(), "last without a break");
  EXPECT_EQ(ReadStandardInputLine(), std::nullopt);
  std::clearerr(stdin);
}

}  // namespace
}  // namespace tarnix::platform
