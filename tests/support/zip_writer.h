// Zip archives for tests, made in memory: stored or deflated entries (zlib), in the given order.
#pragma once

#include <string>
#include <vector>

namespace tarnix::testing {

struct ZipEntry {
  std::string name;
  std::string content;
  bool compress = true;  // deflate; false stores the bytes as they are
};

// The bytes of a zip archive holding the entries in order, each with its local header, data and
// central directory record, then the end record. Names are marked UTF-8.
std::string MakeZip(const std::vector<ZipEntry>& entries);

}  // namespace tarnix::testing
