// What the files layer does alike on every system, on top of its system's own files.
#include "platform/files.h"

namespace tarnix::platform {

Status CreatePrivateDirectories(const std::filesystem::path& path,
                                const std::filesystem::path& within) {
  if (auto created = CreateDirectories(path, kPrivateDirectoryMode); !created) return created;
  const std::filesystem::path top = within.lexically_normal();
  std::filesystem::path directory = path.lexically_normal();
  if (!directory.has_filename()) directory = directory.parent_path();  // a trailing separator
  const auto relative = directory.lexically_relative(top);
  const bool inside = !within.empty() && !relative.empty() && *relative.begin() != "..";
  for (;;) {
    // What cannot be narrowed (another owner's) is left as it is.
    NarrowToOwner(directory);
    if (!inside || directory == top || !directory.has_parent_path() ||
        !directory.has_relative_path() || directory.parent_path() == directory) {
      return Ok();
    }
    directory = directory.parent_path();
  }
}

}  // namespace tarnix::platform
