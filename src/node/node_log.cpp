// The background node's log.
#include "node/node_log.h"

#include <chrono>

#include "config/paths.h"
#include "platform/files.h"

namespace tarnix::node {
namespace {

// The log may hold paths, addresses and the errors of the owner's deployments: the owner's alone.
constexpr std::filesystem::perms kLogMode =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

// Each output or error write goes both to the wrapped console and to the log. ReadLine returns
// nullopt at once, so a tee console never gets input.
class TeeStreams : public console::Streams {
 public:
  TeeStreams(console::Console& target, const NodeLog& log) : target_(target), log_(log) {}
  void Out(std::string_view text) override {
    target_.Write(text);
    log_.Append(text);
  }
  void Err(std::string_view text) override {
    target_.WriteError(text);
    log_.Append(text);
  }
  std::optional<std::string> ReadLine() override { return std::nullopt; }

 private:
  console::Console& target_;
  const NodeLog& log_;
};

}  // namespace

NodeLog::NodeLog(std::filesystem::path path, uint64_t limit)
    : path_(std::move(path)), limit_(limit) {}

void NodeLog::Append(std::string_view text) const {
  // Empty text is skipped, so nothing is created or written for it.
  if (text.empty()) return;
  (void)platform::CreatePrivateDirectories(path_.parent_path(), config::AgentDir());
  (void)platform::AppendToLog(path_, text, kLogMode, limit_);
}

std::unique_ptr<console::Console> NodeLog::Tee(console::Console& target) const {
  return std::make_unique<console::Console>(std::make_unique<TeeStreams>(target, *this), false);
}

http::LogSink NodeLog::Diagnostics() const {
  const http::LogSink standard = http::StandardErrorLog();
  // The sink captures this, so it must not outlive the NodeLog. Standard error gets the bare line.
  // The file gets the prefixed line plus a line break, so Append gets one whole line in a single
  // call.
  return [this, standard](std::string_view line) {
    standard(line);
    std::string entry = http::LogPrefix(std::chrono::system_clock::now());
    entry.append(line);
    entry.push_back('\n');
    Append(entry);
  };
}

}  // namespace tarnix::node
