// Host name on Windows: the computer's DNS host name, in UTF-8.
#include "platform/host_name.h"
#include "platform/windows_shared.h"

namespace tarnix::platform {

Result<std::string> HostName() {
  DWORD size = 0;
  ::GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
  std::wstring name(size + 1, L'\0');
  size = static_cast<DWORD>(name.size());
  if (!::GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size)) {
    return Fail("hostname: {}", windows::ErrorText(::GetLastError()));
  }
  name.resize(size);
  return windows::Narrow(name);
}

}  // namespace tarnix::platform
