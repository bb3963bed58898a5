// Taking one file out of a zip archive, through the system's libzip loaded on first use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "common/error.h"

namespace tarnix::maintenance {

// Streams the uncompressed bytes of the first entry, in the archive's order, whose last path
// element is exactly `file_name` (the entry may sit in a folder) to `sink`, in pieces. Never
// trusts the sizes the archive declares: more than `max_bytes` bytes fail with "<name> in archive
// is larger than <n> bytes", so an archive made to expand without end cannot fill the disk.
// Fails with "binary not found in archive" when no entry matches, with libzip's text when the
// archive cannot be read or an entry is damaged (its checksum included), and with the sink's
// error when the sink fails. libzip is opened on the first call; fails when it cannot be.
// Thread-safe.
Status ExtractZipEntry(const std::filesystem::path& archive, std::string_view file_name,
                       uint64_t max_bytes, const std::function<Status(std::string_view)>& sink);

}  // namespace tarnix::maintenance
