// Taking one file out of a zip archive, with our own reader on zlib (linked statically).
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
// Fails with "binary not found in archive" when no entry matches; with "zip: <cause>" when the
// archive cannot be read, is no zip archive ("zip: not a zip archive"), declares offsets or sizes
// that do not fit the file, or the entry is encrypted, compressed other than stored or deflated,
// or damaged (its CRC-32 or actual size differs from the declared one); and with the sink's error
// when the sink fails. The sink may have taken pieces before a failure. ZIP64 archives are read.
// Thread-safe.
Status ExtractZipEntry(const std::filesystem::path& archive, std::string_view file_name,
                       uint64_t max_bytes, const std::function<Status(std::string_view)>& sink);

}  // namespace tarnix::maintenance
