// Host name on POSIX systems.
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/host_name.h"

namespace tarnix::platform {
namespace {

// The limit when the system does not state one: the longest name DNS allows.
constexpr long kFallbackHostNameMax = 255;

}  // namespace

Result<std::string> HostName() {
  long limit = ::sysconf(_SC_HOST_NAME_MAX);
  if (limit <= 0) limit = kFallbackHostNameMax;
  // One spare byte: gethostname need not terminate a name that fills the buffer.
  std::vector<char> buffer(static_cast<size_t>(limit) + 2, '\0');
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0) {
    return Fail("hostname: {}", ErrnoText(errno));
  }
  return std::string(buffer.data());
}

}  // namespace tarnix::platform
