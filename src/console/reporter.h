// What a long-running part of the node says: progress lines unless it is quiet, and lines that need
// the owner's attention, which also go to a log with the local date and time in front.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "console/console.h"

namespace tarnix::console {

// One voice of the node over a console. Safe from any thread; each line reaches the console and
// the log whole. Secrets are masked in what goes to the log, and in the lines that go to both.
class Reporter {
 public:
  // Takes one time-stamped entry, line end included (appends it to the node's log); may be empty.
  using LogSink = std::function<void(std::string_view entry)>;
  // Returns the text with every secret it knows replaced; may be empty.
  using Masker = std::function<std::string(std::string_view text)>;

  // `console` must outlive the reporter; `mask` is called only from Log* calls, so it may refer to
  // an object made after the reporter.
  Reporter(Console& console, bool quiet, LogSink log = {}, Masker mask = {});

  Console& console() const { return console_; }
  bool Quiet() const { return quiet_.load(); }
  void SetQuiet(bool quiet) { quiet_.store(quiet); }

  // The text on the console as it is, unless quiet; the text carries its own line end.
  void Print(std::string_view text);
  // An outcome: the masked text on the console unless quiet, and "[<local date and time>] " and
  // the masked text in the log. The text carries its own line end.
  void LogInfo(std::string_view text);
  // A line that needs the owner's attention: "[<local date and time>] <masked text>\n" on the
  // console whatever the quiet mode, and in the log.
  void LogCritical(std::string_view text);

  // "[2025-11-24 18:58:45] ", the stamp in front of every log entry.
  static std::string LogStamp();

 private:
  std::string Masked(std::string_view text) const;

  Console& console_;
  std::atomic<bool> quiet_;
  const LogSink log_;
  const Masker mask_;
};

}  // namespace tarnix::console
