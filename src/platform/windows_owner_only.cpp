// Owner-only access on Windows through the security descriptors of files and directories.
#include "platform/windows_owner_only.h"

#include <aclapi.h>
#include <sddl.h>

namespace tarnix::platform::windows {
namespace {

// Rights that make a file or directory its owner's alone: everything.
constexpr DWORD kOwnerRights = FILE_ALL_ACCESS;

// Builds, in a byte buffer, an ACL holding exactly one access-allowed ACE that gives `user`
// kOwnerRights. It returns an empty vector if either system call fails, and Make treats that as
// failure.
std::vector<unsigned char> OwnerOnlyAcl(PSID user, bool directory) {
  // The ACE's SidStart field is the first DWORD of the SID, so the ACE size minus that DWORD plus
  // the full SID length fits exactly. For example, a SID with five subauthorities is 28 bytes,
  // giving 8 + 12 - 4 + 28 = 44 bytes.
  const DWORD size =
      sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(user);
  std::vector<unsigned char> acl(size);
  auto* list = reinterpret_cast<PACL>(acl.data());
  // On a directory, the ACE is passed on to both files and subdirectories created inside it; a
  // file has no children, so it gets no inherit flags.
  const DWORD inherit = directory ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0;
  if (!::InitializeAcl(list, size, ACL_REVISION) ||
      !::AddAccessAllowedAceEx(list, ACL_REVISION, inherit, kOwnerRights, user)) {
    return {};
  }
  return acl;
}

bool IsWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) { return ::IsWellKnownSid(sid, type); }

}  // namespace

// Uses the two-call pattern: the first GetTokenInformation call has no buffer and only reports the
// size it needs, and the second call fills a buffer of that size.
std::vector<unsigned char> CurrentUserSid() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  // A size of zero means the first call could not even report a size, so the token cannot be read.
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    return {};
  }
  // The SID points into `buffer`, which is freed on return, so it is copied into a vector of
  // exactly its length.
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  std::vector<unsigned char> copy(::GetLengthSid(sid));
  if (!::CopySid(static_cast<DWORD>(copy.size()), copy.data(), sid)) return {};
  return copy;
}

// The order matters: the SID is needed to build the ACL, the descriptor points at `acl_`, and
// `attributes_` points at the descriptor. The descriptor is on the heap and the ACL is in the
// vector's heap storage, so both pointers stay valid when the object is moved into the optional.
std::optional<OwnerOnlySecurity> OwnerOnlySecurity::Make(bool directory) {
  OwnerOnlySecurity security;
  security.user_sid_ = CurrentUserSid();
  if (security.user_sid_.empty()) return std::nullopt;
  security.acl_ = OwnerOnlyAcl(security.user_sid_.data(), directory);
  if (security.acl_.empty()) return std::nullopt;
  security.descriptor_ = std::make_unique<SECURITY_DESCRIPTOR>();
  SECURITY_DESCRIPTOR* descriptor = security.descriptor_.get();
  // SE_DACL_PROTECTED keeps inheritable ACEs of the parent directory from being added, so the
  // single owner ACE is the whole list.
  if (!::InitializeSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(descriptor, TRUE, security.acl(), FALSE) ||
      !::SetSecurityDescriptorControl(descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return std::nullopt;
  }
  security.attributes_.nLength = sizeof(SECURITY_ATTRIBUTES);
  security.attributes_.lpSecurityDescriptor = descriptor;
  // A handle opened with these attributes is not inherited by child processes.
  security.attributes_.bInheritHandle = FALSE;
  return security;
}

// Only the ACL of the freshly built descriptor is used. The null owner, group and SACL arguments
// leave those parts of the object as they are.
DWORD RestrictToOwner(HANDLE handle, bool directory) {
  auto security = OwnerOnlySecurity::Make(directory);
  if (!security) return ERROR_INVALID_SECURITY_DESCR;
  return ::SetSecurityInfo(handle, SE_FILE_OBJECT,
                           DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                           nullptr, security->acl(), nullptr);
}

DWORD RestrictToOwner(const std::filesystem::path& path, bool directory) {
  auto security = OwnerOnlySecurity::Make(directory);
  if (!security) return ERROR_INVALID_SECURITY_DESCR;
  // The copy exists because SetNamedSecurityInfoW takes a non-const wide string.
  std::wstring name = path.native();
  return ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                 nullptr, nullptr, security->acl(), nullptr);
}

Result<std::filesystem::perms> OthersAccess(const std::filesystem::path& path) {
  using std::filesystem::perms;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD code =
      ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &descriptor);
  if (code != ERROR_SUCCESS) return FailWith("stat", path, code);
  // Frees the descriptor on every return below. `dacl` points into that descriptor, so it must not
  // be used after this scope ends.
  struct Free {
    PSECURITY_DESCRIPTOR descriptor;
    ~Free() { ::LocalFree(descriptor); }
  } free_descriptor{descriptor};
  // A null DACL means there is no restriction at all, which maps to group_all | others_all, that
  // is 077.
  if (dacl == nullptr) return perms::group_all | perms::others_all;
  // If the SID cannot be read, no ACE matches the user, so the user's own ACE is counted as
  // "others".
  const std::vector<unsigned char> user = CurrentUserSid();
  perms granted = perms::none;
  for (DWORD index = 0; index < dacl->AceCount; ++index) {
    void* entry = nullptr;
    if (!::GetAce(dacl, index, &entry)) continue;
    const auto* header = static_cast<ACE_HEADER*>(entry);
    // Only allowing ACEs that apply to this object count. Inherit-only ACEs affect only children,
    // and deny ACEs are not subtracted from the result.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) {
      continue;
    }
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    PSID sid = &allowed->SidStart;
    if ((!user.empty() && ::EqualSid(sid, const_cast<unsigned char*>(user.data()))) ||
        IsWellKnown(sid, WinLocalSystemSid) || IsWellKnown(sid, WinBuiltinAdministratorsSid) ||
        IsWellKnown(sid, WinCreatorOwnerSid)) {
      continue;
    }
    const ACCESS_MASK mask = allowed->Mask;
    // Each right sets the group and others bits together. For example, a mask with FILE_READ_DATA
    // and FILE_EXECUTE gives 055, and GENERIC_ALL alone gives 077.
    if (mask & (FILE_READ_DATA | GENERIC_READ | GENERIC_ALL)) {
      granted |= perms::group_read | perms::others_read;
    }
    if (mask & (FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL)) {
      granted |= perms::group_write | perms::others_write;
    }
    if (mask & (FILE_EXECUTE | GENERIC_EXECUTE | GENERIC_ALL)) {
      granted |= perms::group_exec | perms::others_exec;
    }
  }
  return granted;
}

}  // namespace tarnix::platform::windows
