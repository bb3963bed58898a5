// Loading a shared library at run time, so heavy libraries cost nothing until first used.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace tarnix::platform {

// An open shared library. Symbols stay valid while the object lives. Thread-safe after opening.
class SharedLibrary {
 public:
  // Opens the first of the names that loads ("libcurl.so.4", then "libcurl.so"); the error
  // lists what the loader said for each.
  static Result<std::unique_ptr<SharedLibrary>> Open(const std::vector<std::string>& names);
  ~SharedLibrary();
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // The address of a function or variable, or an error naming the missing symbol.
  Result<void*> Symbol(const std::string& name) const;

  // The symbol as a typed function pointer.
  template <typename Fn>
  Result<Fn*> Get(const std::string& name) const {
    auto address = Symbol(name);
    if (!address) return std::unexpected(address.error());
    return reinterpret_cast<Fn*>(*address);
  }

  // Stores the symbol in `function`, which keeps its value when the symbol is missing.
  template <typename Fn>
  Status Resolve(const std::string& name, Fn*& function) const {
    auto symbol = Get<Fn>(name);
    if (!symbol) return std::unexpected(symbol.error());
    function = *symbol;
    return Ok();
  }

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* handle_;
};

}  // namespace tarnix::platform
