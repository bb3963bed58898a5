// A small zip writer on zlib, so the tests' release archives need no zip library of their own.
#include "tests/support/zip_writer.h"

#include <zlib.h>

#include <cstdint>
#include <stdexcept>

namespace tarnix::testing {
namespace {

// Zip stores every number little-endian, so 0x0102 goes out as bytes 02 01; bits above the low 16
// are dropped.
void Put16(std::string& out, uint32_t value) {
  out += static_cast<char>(value & 0xff);
  out += static_cast<char>((value >> 8) & 0xff);
}

// Low half first, so 0x04034b50 becomes bytes 50 4b 03 04.
void Put32(std::string& out, uint32_t value) {
  Put16(out, value & 0xffff);
  Put16(out, value >> 16);
}

// Raw deflate data (no zlib header), as zip stores it.
std::string Deflate(const std::string& content) {
  z_stream stream{};
  // Negative window bits make zlib omit its header and checksum; zip's own CRC covers the content
  // instead.
  if (deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("MakeZip: cannot start zlib");
  }
  // deflateBound sizes the buffer so one Z_FINISH call can finish; a smaller buffer would leave
  // result at Z_OK and throw.
  std::string out(deflateBound(&stream, static_cast<uLong>(content.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  stream.avail_in = static_cast<uInt>(content.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) throw std::runtime_error("MakeZip: cannot deflate");
  return out;
}

}  // namespace

std::string MakeZip(const std::vector<ZipEntry>& entries) {
  constexpr uint32_t kUtf8Names = 0x0800;
  // 2025-01-01 00:00 in DOS form; tests do not look at times.
  constexpr uint32_t kTime = 0;
  // Year 45 from 1980, month 1, day 1: (45 << 9) | 32 | 1 = 23073.
  constexpr uint32_t kDate = ((2025 - 1980) << 9) | (1 << 5) | 1;
  std::string archive;
  std::string directory;
  for (const ZipEntry& entry : entries) {
    const std::string data = entry.compress ? Deflate(entry.content) : entry.content;
    // The CRC is over the uncompressed content, not the deflated data.
    const uint32_t crc =
        static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(entry.content.data()),
                                    static_cast<uInt>(entry.content.size())));
    const uint32_t method = entry.compress ? 8 : 0;
    // The local header's position, which the central record below points back to; all sizes and
    // offsets are 32-bit fields.
    const auto offset = static_cast<uint32_t>(archive.size());
    // The fields that the local header and the central record share, in the same order, so both
    // agree on sizes and CRC.
    auto common = [&](std::string& out) {
      Put16(out, 20);  // version needed: 2.0
      Put16(out, kUtf8Names);
      Put16(out, method);
      Put16(out, kTime);
      Put16(out, kDate);
      Put32(out, crc);
      Put32(out, static_cast<uint32_t>(data.size()));
      Put32(out, static_cast<uint32_t>(entry.content.size()));
      Put16(out, static_cast<uint32_t>(entry.name.size()));
      Put16(out, 0);  // extra field
    };
    Put32(archive, 0x04034b50);
    common(archive);
    archive += entry.name;
    archive += data;

    Put32(directory, 0x02014b50);
    Put16(directory, (3 << 8) | 20);  // made on Unix, version 2.0
    common(directory);
    Put16(directory, 0);               // comment
    Put16(directory, 0);               // disk
    Put16(directory, 0);               // internal attributes
    Put32(directory, 0100644u << 16);  // external attributes: a regular file, rw-r--r--
    Put32(directory, offset);
    directory += entry.name;
  }
  // The central directory follows all entry data, and the end record gives its size and start.
  const auto directory_offset = static_cast<uint32_t>(archive.size());
  archive += directory;
  Put32(archive, 0x06054b50);
  Put16(archive, 0);
  Put16(archive, 0);
  // The entry count on this disk, then in total; both fields are 16-bit.
  Put16(archive, static_cast<uint32_t>(entries.size()));
  Put16(archive, static_cast<uint32_t>(entries.size()));
  Put32(archive, static_cast<uint32_t>(directory.size()));
  Put32(archive, directory_offset);
  Put16(archive, 0);  // comment
  return archive;
}

}  // namespace tarnix::testing
