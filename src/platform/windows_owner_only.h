// Access for the owner alone on Windows: the form the "private" permission bits (0600, 0700) take
// there, a protected DACL with one ACE that grants the current user everything, and the reverse
// reading of a file's DACL into permission bits.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "common/error.h"
#include "platform/windows_shared.h"

namespace tarnix::platform::windows {

// Whether the bits give nothing to the group or others, the files that must be the owner's alone.
inline bool IsPrivateMode(std::filesystem::perms mode) {
  using std::filesystem::perms;
  return (mode & (perms::group_all | perms::others_all)) == perms::none;
}

// A security descriptor that gives the current user all access and nobody else any, not
// inheriting from the directory above. For a directory the ACE is inherited by what is created
// inside. Built once per use; the attributes point into the object, so keep it alive.
class OwnerOnlySecurity {
 public:
  // nullopt when the current user cannot be told (the token cannot be read).
  static std::optional<OwnerOnlySecurity> Make(bool directory);

  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }
  PACL acl() { return reinterpret_cast<PACL>(acl_.data()); }

  OwnerOnlySecurity(OwnerOnlySecurity&&) = default;
  OwnerOnlySecurity& operator=(OwnerOnlySecurity&&) = default;

 private:
  OwnerOnlySecurity() = default;
  std::vector<unsigned char> user_sid_;
  std::vector<unsigned char> acl_;
  std::unique_ptr<SECURITY_DESCRIPTOR> descriptor_;
  SECURITY_ATTRIBUTES attributes_{};
};

// The current user's SID, in a buffer of its own; empty when the token cannot be read.
std::vector<unsigned char> CurrentUserSid();

// Replaces the DACL of an open handle (opened with WRITE_DAC) or of a path by the owner-only one.
// Returns the system error code, 0 on success.
DWORD RestrictToOwner(HANDLE handle, bool directory);
DWORD RestrictToOwner(const std::filesystem::path& path, bool directory);

// The group and others bits the DACL of `path` grants: an allowing ACE for anyone but the current
// user, the system and the administrators (who can take any file) counts as "others". A missing
// DACL grants everyone everything. Fails with "stat <path>: <cause>".
Result<std::filesystem::perms> OthersAccess(const std::filesystem::path& path);

}  // namespace tarnix::platform::windows
