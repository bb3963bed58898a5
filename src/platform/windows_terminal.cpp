// The standard streams on Windows. A console gets UTF-16 through WriteConsoleW, with virtual-
// terminal sequences switched on where the console offers them and taken out where it does not;
// a pipe or file gets the program's UTF-8 bytes unchanged. Console input is read as UTF-16 and
// returned as UTF-8.
#include <cstdio>
#include <mutex>

#include "platform/terminal.h"
#include "platform/windows_shared.h"

namespace tarnix::platform {
namespace {

DWORD HandleId(StandardStream stream) {
  switch (stream) {
    case StandardStream::kInput:
      return STD_INPUT_HANDLE;
    case StandardStream::kOutput:
      return STD_OUTPUT_HANDLE;
    case StandardStream::kError:
      return STD_ERROR_HANDLE;
  }
  return STD_OUTPUT_HANDLE;
}

bool IsConsole(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode);
}

// What each output stream's console takes, decided once; a text that ends inside a UTF-8
// character waits in `pending` for the rest, so the console never shows half a character.
struct ConsoleOutput {
  std::mutex mutex;
  bool decided = false;
  bool console = false;
  bool sequences = false;  // virtual-terminal sequences are interpreted
  std::string pending;
};

ConsoleOutput& OutputState(StandardStream stream) {
  static ConsoleOutput output;
  static ConsoleOutput error;
  return stream == StandardStream::kError ? error : output;
}

// Switches on virtual-terminal processing and UTF-8 output for the console behind the handle.
void Decide(ConsoleOutput& state, HANDLE handle) {
  state.decided = true;
  DWORD mode = 0;
  state.console =
      handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode);
  if (!state.console) return;
  // Programs this one starts write to the same console in UTF-8 too.
  ::SetConsoleOutputCP(CP_UTF8);
  state.sequences =
      (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
      ::SetConsoleMode(handle, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

// The text without its escape sequences (CSI "ESC [ ... final" and two-byte "ESC x"), for a
// console that would print them as they are.
std::string WithoutSequences(std::string_view text) {
  std::string plain;
  plain.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\x1b') {
      plain += text[i];
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '[') {
      i += 2;
      while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7e)) ++i;
    } else {
      ++i;
    }
  }
  return plain;
}

// How many bytes at the end of `text` begin a UTF-8 character that is not complete yet.
size_t IncompleteTail(std::string_view text) {
  for (size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const auto byte = static_cast<unsigned char>(text[text.size() - back]);
    if ((byte & 0xc0) == 0x80) continue;  // a continuation byte: look further back
    const size_t length = byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc0 ? 2 : 1;
    return length > back ? back : 0;
  }
  return 0;
}

void WriteBytes(HANDLE handle, std::string_view text) {
  while (!text.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size(), 1u << 20));
    if (!::WriteFile(handle, text.data(), chunk, &written, nullptr) || written == 0) return;
    text.remove_prefix(written);
  }
}

void WriteConsoleText(HANDLE handle, std::string_view text) {
  const std::wstring wide = windows::Widen(text);
  std::wstring_view rest = wide;
  while (!rest.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(rest.size(), 8192));
    if (!::WriteConsoleW(handle, rest.data(), chunk, &written, nullptr) || written == 0) return;
    rest.remove_prefix(written);
  }
}

std::optional<std::string> ReadConsoleLine(HANDLE handle) {
  std::wstring line;
  for (;;) {
    wchar_t character = 0;
    DWORD got = 0;
    if (!::ReadConsoleW(handle, &character, 1, &got, nullptr) || got == 0) break;
    if (character == L'\n') {
      if (line.ends_with(L'\r')) line.pop_back();
      return windows::Narrow(line);
    }
    line += character;
  }
  if (line.empty()) return std::nullopt;
  return windows::Narrow(line);
}

}  // namespace

bool IsTerminal(StandardStream stream) { return IsConsole(::GetStdHandle(HandleId(stream))); }

void WriteStandard(StandardStream stream, std::string_view text) {
  HANDLE handle = ::GetStdHandle(HandleId(stream));
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  ConsoleOutput& state = OutputState(stream);
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!state.decided) Decide(state, handle);
  if (!state.console) {
    WriteBytes(handle, text);
    return;
  }
  std::string whole = std::move(state.pending);
  whole.append(text);
  const size_t tail = IncompleteTail(whole);
  state.pending = whole.substr(whole.size() - tail);
  whole.resize(whole.size() - tail);
  WriteConsoleText(handle, state.sequences ? whole : WithoutSequences(whole));
}

std::optional<std::string> ReadStandardInputLine() {
  HANDLE handle = ::GetStdHandle(STD_INPUT_HANDLE);
  if (IsConsole(handle)) return ReadConsoleLine(handle);
  // A pipe or file: its bytes as they are, a line ending in "\r\n" or "\n".
  std::string line;
  bool any = false;
  for (int character; (character = std::fgetc(stdin)) != EOF;) {
    any = true;
    if (character == '\n') {
      if (line.ends_with('\r')) line.pop_back();
      return line;
    }
    line += static_cast<char>(character);
  }
  if (!any) return std::nullopt;
  return line;
}

}  // namespace tarnix::platform
