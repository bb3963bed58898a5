// Our own zip reader on zlib, the same on every system: the end record (ZIP64 too), the central
// directory in order, one entry's local header, stored or deflated data, its CRC-32 and size.
// Every offset and size the archive declares is checked against the file before it is used.
#include "maintenance/zip_archive.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace tarnix::maintenance {
namespace {

// A record's first four bytes must equal its signature, read with Read32. A mismatch is reported
// as a missing, damaged or foreign record.
constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
// These are the fixed parts of each record, before any name, extra field or comment. The end
// record is 22 bytes plus a comment of at most kMaxCommentSize bytes, which bounds how far back
// FindDirectory searches.
constexpr size_t kLocalHeaderSize = 30;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kEndSize = 22;
constexpr size_t kZip64EndSize = 56;
constexpr size_t kZip64LocatorSize = 20;
constexpr size_t kMaxCommentSize = 0xffff;
// A release's central directory is a few KiB; a larger one is not read into memory.
constexpr uint64_t kMaxCentralDirectoryBytes = 16 << 20;
// Each read and each inflate output buffer is at most 64 KiB. This bounds memory and keeps every
// length that is passed to zlib within its uInt.
constexpr size_t kPieceSize = 64 * 1024;
constexpr uint16_t kEncryptedFlags = 0x0001 | 0x0040;  // traditional and strong encryption
// These are the only two methods Extract accepts. Any other method fails with its number in the
// message.
constexpr uint16_t kStored = 0;
constexpr uint16_t kDeflated = 8;

// Assembles two bytes little-endian, as zip stores every integer. Example: the bytes 0x50 0x4b
// read as 0x4b50. No bound is checked here, so callers must already know that at + 1 lies inside
// bytes. The wider reads below need at + 3 and at + 7 to lie inside.
uint16_t Read16(std::string_view bytes, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(bytes[at]) |
                               static_cast<unsigned char>(bytes[at + 1]) << 8);
}

uint32_t Read32(std::string_view bytes, size_t at) {
  return static_cast<uint32_t>(Read16(bytes, at)) | static_cast<uint32_t>(Read16(bytes, at + 2))
                                                        << 16;
}

uint64_t Read64(std::string_view bytes, size_t at) {
  return static_cast<uint64_t>(Read32(bytes, at)) | static_cast<uint64_t>(Read32(bytes, at + 4))
                                                        << 32;
}

// The archive file, read at offsets; a read that would pass its end fails.
class ArchiveFile {
 public:
  // The file's size is taken once, by seeking to the end. Every later Read is checked against that
  // size, not against the stream.
  Status Open(const std::filesystem::path& path) {
    in_.open(path, std::ios::binary);
    if (!in_) return Fail("zip: cannot open the archive");
    in_.seekg(0, std::ios::end);
    const std::streamoff end = in_.tellg();
    if (end < 0) return Fail("zip: cannot read the archive");
    size_ = static_cast<uint64_t>(end);
    return Ok();
  }

  uint64_t size() const { return size_; }

  Result<std::string> Read(uint64_t offset, uint64_t length) {
    // The check is written as length > size_ - offset so that offset + length cannot wrap. With
    // size_ 100 and offset 90, a length near 2^64 would wrap the sum to a small number, but it is
    // larger than 10 and fails.
    if (offset > size_ || length > size_ - offset) return Fail("zip: the archive is truncated");
    std::string bytes(static_cast<size_t>(length), '\0');
    // clear() drops the end-of-file or fail state left by the seek in Open or by an earlier short
    // read. Without it, the seekg and read that follow would do nothing.
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(offset));
    in_.read(bytes.data(), static_cast<std::streamsize>(length));
    // A short read fails instead of returning bytes that were still zero-filled.
    if (static_cast<uint64_t>(in_.gcount()) != length) return Fail("zip: cannot read the archive");
    return bytes;
  }

 private:
  std::ifstream in_;
  uint64_t size_ = 0;
};

// Where the central directory is and how many entries it holds.
struct Directory {
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t entries = 0;
  uint64_t end = 0;  // where the end records begin: nothing before it may reach past it
};

// Finds the end record in at most the file's last 65,557 bytes. When a classic field is full, it
// follows the ZIP64 locator and record. It then checks that the directory lies before the end
// records and is small enough to load.
Result<Directory> FindDirectory(ArchiveFile& file) {
  if (file.size() < kEndSize) return Fail("zip: not a zip archive");
  const uint64_t tail_size = std::min<uint64_t>(file.size(), kEndSize + kMaxCommentSize);
  auto tail = file.Read(file.size() - tail_size, tail_size);
  if (!tail) return std::unexpected(tail.error());
  // The end record is the last one whose comment reaches exactly to the end of the file.
  size_t at = tail->size() - kEndSize + 1;
  bool found = false;
  while (at-- > 0) {
    if (Read32(*tail, at) == kEndSignature &&
        at + kEndSize + Read16(*tail, at + 20) == tail->size()) {
      found = true;
      break;
    }
  }
  if (!found) return Fail("zip: not a zip archive");
  const std::string_view end = std::string_view(*tail).substr(at, kEndSize);
  Directory directory{.offset = Read32(end, 16),
                      .size = Read32(end, 12),
                      .entries = Read16(end, 10),
                      .end = file.size() - tail_size + at};
  // Offsets 4 and 6 hold this disk's number and the directory's disk; 8 and 10 hold the entries on
  // this disk and in all. A single-file archive has zeros in both disk fields and two equal
  // counts.
  if (Read16(end, 4) != 0 || Read16(end, 6) != 0 || Read16(end, 8) != Read16(end, 10)) {
    return Fail("zip: archives split over several files are not supported");
  }
  // Any classic field at its full value means the real values are in the ZIP64 end record.
  const bool zip64 =
      directory.offset == 0xffffffff || directory.size == 0xffffffff || directory.entries == 0xffff;
  if (zip64) {
    // The locator is the 20 bytes right before the classic end record.
    if (directory.end < kZip64LocatorSize) return Fail("zip: the ZIP64 end record is missing");
    auto locator = file.Read(directory.end - kZip64LocatorSize, kZip64LocatorSize);
    if (!locator) return std::unexpected(locator.error());
    if (Read32(*locator, 0) != kZip64LocatorSignature) {
      return Fail("zip: the ZIP64 end record is missing");
    }
    const uint64_t record_offset = Read64(*locator, 8);
    // The 56-byte ZIP64 record must fit between its own offset and the locator. The comparison
    // uses subtraction, so a huge offset cannot wrap.
    if (record_offset > directory.end - kZip64LocatorSize ||
        directory.end - kZip64LocatorSize - record_offset < kZip64EndSize) {
      return Fail("zip: the ZIP64 end record lies outside the archive");
    }
    auto record = file.Read(record_offset, kZip64EndSize);
    if (!record) return std::unexpected(record.error());
    if (Read32(*record, 0) != kZip64EndSignature)
      return Fail("zip: the ZIP64 end record is damaged");
    if (Read32(*record, 16) != 0 || Read32(*record, 20) != 0 ||
        Read64(*record, 24) != Read64(*record, 32)) {
      return Fail("zip: archives split over several files are not supported");
    }
    // The ZIP64 values replace all three classic ones. The directory must then end before the
    // ZIP64 record, not just before the classic end record.
    directory.entries = Read64(*record, 32);
    directory.size = Read64(*record, 40);
    directory.offset = Read64(*record, 48);
    directory.end = record_offset;
  }
  // Subtraction again: the directory must end at or before directory.end, so a large offset plus a
  // size cannot wrap past it.
  if (directory.offset > directory.end || directory.size > directory.end - directory.offset) {
    return Fail("zip: the central directory lies outside the archive");
  }
  // Each central record is at least 46 bytes, so the count cannot exceed size / 46; this bounds
  // the loop in ExtractZipEntry. Example: a 52-byte directory holds at most one entry, so a
  // declared count of 1000 fails.
  if (directory.entries > directory.size / kCentralHeaderSize) {
    return Fail("zip: the central directory claims more entries than it holds");
  }
  if (directory.size > kMaxCentralDirectoryBytes) {
    return Fail("zip: the central directory is larger than {} bytes", kMaxCentralDirectoryBytes);
  }
  return directory;
}

// One entry of the central directory, its ZIP64 sizes applied.
struct Entry {
  std::string name;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc = 0;
  uint64_t compressed_size = 0;
  uint64_t size = 0;
  // This is the offset of the entry's local header, not of its data. Extract reads that header to
  // learn where the data starts.
  uint64_t local_offset = 0;
};

// The entry at `at` of the central directory; `at` moves past it.
Result<Entry> ReadEntry(std::string_view directory, size_t& at) {
  // `at` only ever advances past bytes that were checked to lie inside the directory, so this
  // subtraction does not wrap.
  if (directory.size() - at < kCentralHeaderSize ||
      Read32(directory, at) != kCentralHeaderSignature) {
    return Fail("zip: the central directory is damaged");
  }
  const std::string_view header = directory.substr(at, kCentralHeaderSize);
  const size_t name_size = Read16(header, 28);
  const size_t extra_size = Read16(header, 30);
  const size_t comment_size = Read16(header, 32);
  // The name, extra field and comment must all fit in what remains. With a 52-byte directory, a
  // name length of 500 fails here.
  if (directory.size() - at - kCentralHeaderSize < name_size + extra_size + comment_size) {
    return Fail("zip: the central directory is damaged");
  }
  Entry entry{.name = std::string(directory.substr(at + kCentralHeaderSize, name_size)),
              .flags = Read16(header, 8),
              .method = Read16(header, 10),
              .crc = Read32(header, 16),
              .compressed_size = Read32(header, 20),
              .size = Read32(header, 24),
              .local_offset = Read32(header, 42)};
  // The ZIP64 field holds, in this order, those of the three values whose 32-bit field is full.
  std::string_view extra = directory.substr(at + kCentralHeaderSize + name_size, extra_size);
  // Walks the extra field's blocks, each an id, a length and data. A length reaching past the
  // field's end is clipped to what remains, so the walk stops instead of reading beyond it.
  while (extra.size() >= 4) {
    const uint16_t id = Read16(extra, 0);
    const size_t length = std::min<size_t>(Read16(extra, 2), extra.size() - 4);
    if (id == 0x0001) {
      std::string_view field = extra.substr(4, length);
      // Only values whose 32-bit field is 0xffffffff take 8 bytes each. Example: when only the
      // offset is full, the field's first 8 bytes are the offset.
      for (uint64_t* value : {&entry.size, &entry.compressed_size, &entry.local_offset}) {
        if (*value != 0xffffffff) continue;
        if (field.size() < 8) return Fail("zip: the ZIP64 field of {} is damaged", entry.name);
        *value = Read64(field, 0);
        field.remove_prefix(8);
      }
    }
    extra.remove_prefix(4 + length);
  }
  // The comment is skipped, not kept.
  at += kCentralHeaderSize + name_size + extra_size + comment_size;
  return entry;
}

// The last element of an entry's path; archives made on Windows may separate with "\".
std::string_view LastElement(std::string_view name) {
  // A name ending in a separator, such as `tarnix/`, has an empty last element, so it cannot match
  // a nonempty file_name.
  const size_t slash = name.find_last_of("/\\");
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// Counts what goes to the sink, refusing more than the limit, and keeps the CRC-32.
class Output {
 public:
  // The Output keeps references to the caller's name and sink, so it must not outlive the call
  // that made it, as in Extract.
  Output(std::string_view file_name, uint64_t max_bytes,
         const std::function<Status(std::string_view)>& sink)
      : file_name_(file_name), max_bytes_(max_bytes), sink_(sink) {}

  Status Write(std::string_view piece) {
    // The count is raised before the sink is called, so the piece that passes the limit is never
    // handed over. Example: with a limit of 100 and a 64 KiB piece, the first piece already fails.
    total_ += piece.size();
    if (total_ > max_bytes_) {
      return Fail("{} in archive is larger than {} bytes", file_name_, max_bytes_);
    }
    crc_ =
        crc32(crc_, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(piece.size()));
    return sink_(piece);
  }

  uint64_t total() const { return total_; }
  uint32_t crc() const { return static_cast<uint32_t>(crc_); }

 private:
  std::string_view file_name_;
  uint64_t max_bytes_;
  const std::function<Status(std::string_view)>& sink_;
  uint64_t total_ = 0;
  // crc32 with a null buffer returns zlib's starting value for the checksum.
  uLong crc_ = crc32(0, nullptr, 0);
};

// Stored data goes from the file to the sink in 64 KiB pieces. Example: a 300 KiB entry becomes
// five writes.
Status CopyStored(ArchiveFile& file, const Entry& entry, uint64_t start, Output& output) {
  for (uint64_t done = 0; done < entry.compressed_size;) {
    const uint64_t length = std::min<uint64_t>(kPieceSize, entry.compressed_size - done);
    auto piece = file.Read(start + done, length);
    if (!piece) return std::unexpected(piece.error());
    if (auto written = output.Write(*piece); !written) return written;
    done += length;
  }
  return Ok();
}

Status Inflate(ArchiveFile& file, const Entry& entry, uint64_t start, Output& output) {
  // The stream is zeroed, so zalloc, zfree and opaque are null and zlib uses its default
  // allocator.
  z_stream stream{};
  // Negative window bits: raw deflate data, as zip stores it, without a zlib header.
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return Fail("zip: cannot start zlib");
  // After inflateInit2 succeeds, inflateEnd runs on every return path and frees zlib's state.
  std::unique_ptr<z_stream, decltype(&inflateEnd)> owned(&stream, &inflateEnd);
  std::vector<char> out(kPieceSize);
  std::string in;
  uint64_t read = 0;
  while (true) {
    // New input is read only when zlib has taken all of the last piece. next_in points into `in`,
    // so replacing it earlier would lose unread bytes.
    if (stream.avail_in == 0 && read < entry.compressed_size) {
      const uint64_t length = std::min<uint64_t>(kPieceSize, entry.compressed_size - read);
      auto piece = file.Read(start + read, length);
      if (!piece) return std::unexpected(piece.error());
      in = std::move(*piece);
      read += length;
      stream.next_in = reinterpret_cast<Bytef*>(in.data());
      stream.avail_in = static_cast<uInt>(in.size());
    }
    // Each round hands zlib a fresh 64 KiB output buffer. Whatever inflate produced is written out
    // before the next round.
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = inflate(&stream, Z_NO_FLUSH);
    const size_t produced = out.size() - stream.avail_out;
    if (produced > 0) {
      if (auto written = output.Write(std::string_view(out.data(), produced)); !written) {
        return written;
      }
    }
    // The end of the deflate stream ends the copy. Extract then compares the count and the CRC
    // with the header.
    if (result == Z_STREAM_END) return Ok();
    // Z_BUF_ERROR means no progress could be made. Once all declared compressed bytes are given,
    // the stream cannot reach its end. Example: a compressed size declared as 10 gives zlib 10
    // bytes, then this error.
    if (result == Z_BUF_ERROR && stream.avail_in == 0 && read >= entry.compressed_size) {
      return Fail("zip: {} is damaged: its compressed data ends early", entry.name);
    }
    // Z_OK, and Z_BUF_ERROR while input remains, loop again with more input or a fresh output
    // buffer.
    if (result != Z_OK && result != Z_BUF_ERROR) {
      return Fail("zip: {} is damaged: {}", entry.name,
                  stream.msg != nullptr ? stream.msg : "invalid compressed data");
    }
  }
}

Status Extract(ArchiveFile& file, const Directory& directory, const Entry& entry,
               std::string_view file_name, uint64_t max_bytes,
               const std::function<Status(std::string_view)>& sink) {
  // The checks run from the entry's own fields to the local header and then to the data's bounds.
  // Each runs before any read that depends on it.
  if ((entry.flags & kEncryptedFlags) != 0) return Fail("zip: {} is encrypted", entry.name);
  if (entry.method != kStored && entry.method != kDeflated) {
    return Fail("zip: {} uses compression method {}, which is not supported", entry.name,
                entry.method);
  }
  // The entry's data lies between its local header and the central directory.
  if (entry.local_offset > directory.offset ||
      directory.offset - entry.local_offset < kLocalHeaderSize) {
    return Fail("zip: the local header of {} lies outside the archive", entry.name);
  }
  auto header = file.Read(entry.local_offset, kLocalHeaderSize);
  if (!header) return std::unexpected(header.error());
  if (Read32(*header, 0) != kLocalHeaderSignature) {
    return Fail("zip: the local header of {} is damaged", entry.name);
  }
  // The data starts after the local header's own name and extra lengths, at offsets 26 and 28,
  // which may differ from the central record's. Example: a 6-byte name and no extra field give 0 +
  // 30 + 6 + 0 = 36.
  const uint64_t start =
      entry.local_offset + kLocalHeaderSize + Read16(*header, 26) + Read16(*header, 28);
  // Subtraction again, so that a start plus a size near 2^64 cannot wrap.
  if (start > directory.offset || entry.compressed_size > directory.offset - start) {
    return Fail("zip: the data of {} lies outside the archive", entry.name);
  }
  // Stored data is copied unchanged, so its two sizes must agree before copying begins.
  if (entry.method == kStored && entry.compressed_size != entry.size) {
    return Fail("zip: {} is damaged: its stored size differs from its size", entry.name);
  }
  // A declared size beyond the limit fails at once; the count of what comes out still decides.
  if (entry.size > max_bytes) {
    return Fail("{} in archive is larger than {} bytes", file_name, max_bytes);
  }
  Output output(file_name, max_bytes, sink);
  Status copied = entry.method == kStored ? CopyStored(file, entry, start, output)
                                          : Inflate(file, entry, start, output);
  if (!copied) return copied;
  // The actual count must equal the declared size. A stream producing more than declared, yet
  // under max_bytes, fails here.
  if (output.total() != entry.size) {
    return Fail("zip: {} is damaged: it holds {} bytes, its header says {}", entry.name,
                output.total(), entry.size);
  }
  // The CRC compared is the central record's; the local header's CRC is never read.
  if (output.crc() != entry.crc) return Fail("zip: {} is damaged: its CRC-32 differs", entry.name);
  return Ok();
}

}  // namespace

// Each call opens its own ArchiveFile, so calls share no state in this file.
Status ExtractZipEntry(const std::filesystem::path& archive, std::string_view file_name,
                       uint64_t max_bytes, const std::function<Status(std::string_view)>& sink) {
  ArchiveFile file;
  if (auto opened = file.Open(archive); !opened) return opened;
  auto directory = FindDirectory(file);
  if (!directory) return std::unexpected(directory.error());
  // The whole central directory is read into memory at once; FindDirectory has capped it at 16
  // MiB.
  auto bytes = file.Read(directory->offset, directory->size);
  if (!bytes) return std::unexpected(bytes.error());
  size_t at = 0;
  // Entries are parsed in order, and the first match wins. A damaged record before the match fails
  // the whole call, even if a later entry would match.
  for (uint64_t index = 0; index < directory->entries; ++index) {
    auto entry = ReadEntry(*bytes, at);
    if (!entry) return std::unexpected(entry.error());
    if (LastElement(entry->name) == file_name) {
      return Extract(file, *directory, *entry, file_name, max_bytes, sink);
    }
  }
  return Fail("binary not found in archive");
}

}  // namespace tarnix::maintenance
