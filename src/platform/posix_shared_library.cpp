// Run-time loading of shared libraries with dlopen.
#include <dlfcn.h>

#include "platform/shared_library.h"

namespace tarnix::platform {

// Tries each name in order and returns the first that loads; every failure's dlerror text, or the
// name when there is none, is joined with "; " into the error.
Result<std::unique_ptr<SharedLibrary>> SharedLibrary::Open(const std::vector<std::string>& names) {
  std::string reasons;
  for (const auto& name : names) {
    // RTLD_NOW resolves every symbol at load, so an unresolved dependency fails here; RTLD_LOCAL
    // keeps its symbols from later libraries.
    if (void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) {
      return std::unique_ptr<SharedLibrary>(new SharedLibrary(handle));
    }
    const char* reason = ::dlerror();
    reasons += (reasons.empty() ? "" : "; ") + std::string(reason ? reason : name);
  }
  return Fail("cannot load shared library: {}", reasons);
}

SharedLibrary::~SharedLibrary() { ::dlclose(handle_); }

Result<void*> SharedLibrary::Symbol(const std::string& name) const {
  ::dlerror();
  void* address = ::dlsym(handle_, name.c_str());
  if (address == nullptr) return Fail("missing symbol {} in shared library", name);
  return address;
}

}  // namespace tarnix::platform
