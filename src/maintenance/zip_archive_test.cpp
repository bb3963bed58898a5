// The zip reader against archives from the tests' writer, the same archives damaged byte by byte,
// and a ZIP64 archive built by hand.
#include "maintenance/zip_archive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "tests/support/temp_home.h"
#include "tests/support/zip_writer.h"

namespace tarnix::maintenance {
namespace {

using tarnix::testing::MakeZip;
using tarnix::testing::ZipEntry;
using ::testing::HasSubstr;

// Little-endian fields, as zip stores them.
void Set16(std::string& bytes, size_t at, uint32_t value) {
  // Writes the low two bytes of value, low byte first; any higher bits are dropped.
  bytes[at] = static_cast<char>(value & 0xff);
  bytes[at + 1] = static_cast<char>((value >> 8) & 0xff);
}
void Set32(std::string& bytes, size_t at, uint32_t value) {
  Set16(bytes, at, value & 0xffff);
  Set16(bytes, at + 2, value >> 16);
}
// Reads four bytes little-endian by folding in from the highest byte down.
uint32_t Get32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}
// Appends two zero bytes and then overwrites them, so the Put helpers build each record field by
// field at its end.
void Put16(std::string& out, uint32_t value) {
  out += std::string(2, '\0');
  Set16(out, out.size() - 2, value);
}
void Put32(std::string& out, uint32_t value) {
  out += std::string(4, '\0');
  Set32(out, out.size() - 4, value);
}
void Put64(std::string& out, uint64_t value) {
  Put32(out, static_cast<uint32_t>(value));
  Put32(out, static_cast<uint32_t>(value >> 32));
}

// Where the first central directory record of an archive without a comment starts.
size_t CentralRecord(const std::string& archive) { return Get32(archive, archive.size() - 6); }

// Text that deflates to much less than itself but is not one repeated byte.
std::string Varied(size_t size) {
  std::string text;
  // Line numbers repeat every 977 lines, so deflate finds matches while the text still changes
  // from line to line. The last line is cut so the text is exactly `size` bytes.
  for (size_t i = 0; text.size() < size; ++i) text += "line " + std::to_string(i % 977) + "\n";
  text.resize(size);
  return text;
}

// A one-entry stored archive in ZIP64 form: the sizes and offset only in the ZIP64 fields.
std::string Zip64Archive(const std::string& name, const std::string& content, uint32_t crc) {
  std::string archive;
  // The local header, with flags 0 and method 0 for stored. The reader ignores the version fields.
  Put32(archive, 0x04034b50);
  Put16(archive, 45);
  Put16(archive, 0);
  Put16(archive, 0);  // stored
  Put32(archive, 0);  // time and date
  Put32(archive, crc);
  // Both sizes are full here too. The reader takes sizes only from the central record, but the
  // local header is filled the same way.
  Put32(archive, 0xffffffff);
  Put32(archive, 0xffffffff);
  Put16(archive, static_cast<uint32_t>(name.size()));
  // The extra length is 20: 4 bytes of id and length plus two 8-byte sizes.
  Put16(archive, 20);
  archive += name;
  // Id 1 marks the ZIP64 field that ReadEntry looks for.
  Put16(archive, 1);
  Put16(archive, 16);
  Put64(archive, content.size());
  Put64(archive, content.size());
  archive += content;

  const uint64_t directory_offset = archive.size();
  Put32(archive, 0x02014b50);
  Put16(archive, 45);
  Put16(archive, 45);
  Put16(archive, 0);
  Put16(archive, 0);
  Put32(archive, 0);
  Put32(archive, crc);
  Put32(archive, 0xffffffff);
  Put32(archive, 0xffffffff);
  Put16(archive, static_cast<uint32_t>(name.size()));
  // The extra length is 28: 4 bytes of id and length plus three 8-byte values, in the order
  // ReadEntry takes them (size, compressed size, local offset).
  Put16(archive, 28);
  Put16(archive, 0);  // comment
  Put16(archive, 0);  // disk
  Put16(archive, 0);  // internal attributes
  Put32(archive, 0);  // external attributes
  // The local offset is full as well, so the last 8 bytes of the ZIP64 field supply it as 0.
  Put32(archive, 0xffffffff);
  archive += name;
  Put16(archive, 1);
  Put16(archive, 24);
  Put64(archive, content.size());
  Put64(archive, content.size());
  Put64(archive, 0);
  const uint64_t directory_size = archive.size() - directory_offset;

  const uint64_t record_offset = archive.size();
  Put32(archive, 0x06064b50);
  // The value 44 is the record's size after its signature and this field: 56 - 12.
  Put64(archive, 44);
  Put16(archive, 45);
  Put16(archive, 45);
  // Both disk numbers are 0 and both entry counts are 1, so FindDirectory's split-archive check
  // passes.
  Put32(archive, 0);
  Put32(archive, 0);
  Put64(archive, 1);
  Put64(archive, 1);
  Put64(archive, directory_size);
  Put64(archive, directory_offset);
  // The locator holds disk 0, the ZIP64 record's offset and a disk count of 1; FindDirectory does
  // not read that count.
  Put32(archive, 0x07064b50);
  Put32(archive, 0);
  Put64(archive, record_offset);
  Put32(archive, 1);
  // The classic end record has every count and position full, which sends FindDirectory to the
  // locator.
  Put32(archive, 0x06054b50);
  Put16(archive, 0);
  Put16(archive, 0);
  Put16(archive, 0xffff);
  Put16(archive, 0xffff);
  Put32(archive, 0xffffffff);
  Put32(archive, 0xffffffff);
  // With no comment, the end record ends the file, so the backward search matches it at once.
  Put16(archive, 0);
  return archive;
}

class ZipArchiveTest : public ::testing::Test {
 protected:
  // What the reader streams out of the archive's bytes, or its error.
  Result<std::string> Extract(const std::string& archive, std::string_view name,
                              uint64_t max_bytes = 1 << 24) {
    // Each call overwrites the same file in the fixture's temporary directory.
    const std::filesystem::path path = dir_.path() / "archive.zip";
    testing::WriteText(path, archive);
    std::string out;
    // Reset on every call, so pieces_ counts the sink calls of the latest extraction only.
    pieces_ = 0;
    // The sink appends each piece, so `out` is the whole entry whenever the status is success.
    Status status = ExtractZipEntry(path, name, max_bytes, [&](std::string_view piece) -> Status {
      out += piece;
      ++pieces_;
      return Ok();
    });
    if (!status) return std::unexpected(status.error());
    return out;
  }

  testing::TempDir dir_;
  int pieces_ = 0;
};

TEST_F(ZipArchiveTest, ExtractsTheFirstEntryWhoseLastElementMatches) {
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    std::string want;
  };
  // At 300 KiB (307,200 bytes), this is more than four 64 KiB pieces, so both the stored and the
  // inflate loops go round several times.
  const std::string big = Varied(300 << 10);
  const std::vector<Case> cases = {
      {"stored", {{"tarnix", "stored bytes", false}}, "stored bytes"},
      {"deflated", {{"tarnix", "deflated bytes"}}, "deflated bytes"},
      {"in a folder, after other entries",
       {{"README.md", "notes"}, {"tarnix-1.6.0/", "", false}, {"tarnix-1.6.0/tarnix", "in"}},
       "in"},
      {"backslash separators", {{"release\\bin\\tarnix", "windows"}}, "windows"},
      {"the first of two matches", {{"a/tarnix", "one"}, {"b/tarnix", "two", false}}, "one"},
      {"an empty stored entry", {{"tarnix", "", false}}, ""},
      {"an empty deflated entry", {{"tarnix", ""}}, ""},
      {"larger than one piece, deflated", {{"tarnix", big}}, big},
      {"larger than one piece, stored", {{"tarnix", big, false}}, big},
  };
  for (const Case& c : cases) {
    // Every case asks for `tarnix`, so the matching rules, not the entries' full paths, decide
    // which entry comes out.
    auto got = Extract(MakeZip(c.entries), "tarnix");
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // Streamed: a large entry comes out in several pieces.
  ASSERT_TRUE(Extract(MakeZip({{"tarnix", big}}), "tarnix"));
  // More than one sink call shows that the entry is streamed, not handed over whole.
  EXPECT_GT(pieces_, 1);

  // An archive comment after the end record.
  std::string commented = MakeZip({{"tarnix", "x"}});
  // The last two bytes of a comment-free archive are the comment length. Setting it to 7 and
  // appending seven bytes keeps the comment reaching exactly to the file's end.
  Set16(commented, commented.size() - 2, 7);
  commented += "comment";
  auto read = Extract(commented, "tarnix");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, "x");

  const std::string content = Varied(1000);
  // Offset 14 of the first local header is its CRC-32. A stored archive of the same content
  // therefore supplies the CRC for the hand-built one.
  auto zip64 = Extract(
      Zip64Archive("dir/tarnix", content, Get32(MakeZip({{"x", content, false}}), 14)), "tarnix");
  ASSERT_TRUE(zip64) << zip64.error().message();
  EXPECT_EQ(*zip64, content);
}

TEST_F(ZipArchiveTest, AnEntryMatchesOnlyByItsWholeLastElement) {
  // `tarnix.exe`, `tarnix-linux` and `xtarnix` differ from the name as a whole. `tarnix/` has an
  // empty last element, so none of the four matches.
  auto got = Extract(
      MakeZip({{"bin/tarnix.exe", "x"}, {"tarnix-linux", "y"}, {"tarnix/", ""}, {"xtarnix", "z"}}),
      "tarnix");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "binary not found in archive");
}

TEST_F(ZipArchiveTest, RefusesDamagedAndHostileArchives) {
  struct Case {
    const char* name;
    std::string archive;
    uint64_t max_bytes;
    std::string want;
  };
  const std::string stored = MakeZip({{"tarnix", "0123456789", false}});
  const std::string deflated = MakeZip({{"tarnix", Varied(5000)}});
  // These locate the first central record in each archive. The cases patch fields relative to it:
  // +8 flags, +10 method, +16 CRC, +20 compressed size, +24 size, +28 name length, +42 local
  // offset.
  const size_t central = CentralRecord(stored);
  const size_t deflated_central = CentralRecord(deflated);
  // The stored entry's bytes follow its 30-byte local header and its 6-byte name.
  ASSERT_EQ(stored.substr(36, 10), "0123456789");
  // Returns a changed copy, so `stored` and `deflated` stay intact for the other cases.
  auto patched = [](std::string bytes, const std::function<void(std::string&)>& change) {
    change(bytes);
    return bytes;
  };
  // Each case breaks one thing in a valid archive and expects the message of the first check it
  // reaches. Example: keeping only 35 bytes before the central directory shortens the file by 11.
  // The end record still places the directory at 46, so it would run past the end records.
  const std::vector<Case> cases = {
      {"an empty file", "", 100, "zip: not a zip archive"},
      {"garbage", std::string(5000, 'g'), 100, "zip: not a zip archive"},
      {"cut before its end record", stored.substr(0, stored.size() - 10), 100,
       "zip: not a zip archive"},
      {"cut inside its data, the end record kept", stored.substr(0, 35) + stored.substr(central),
       100, "zip: the central directory lies outside the archive"},
      {"a stored byte changed", patched(stored, [](std::string& b) { b[40] ^= 1; }), 100,
       "zip: tarnix is damaged: its CRC-32 differs"},
      {"the CRC changed", patched(stored, [&](std::string& b) { b[central + 16] ^= 1; }), 100,
       "zip: tarnix is damaged: its CRC-32 differs"},
      {"a stored size that lies",
       patched(stored,
               [&](std::string& b) {
                 // Both sizes set to 5 pass the stored-size check, so "01234" is read and its CRC
                 // differs.
                 Set32(b, central + 20, 5);
                 Set32(b, central + 24, 5);
               }),
       100, "zip: tarnix is damaged: its CRC-32 differs"},
      {"a stored entry whose two sizes differ",
       patched(stored, [&](std::string& b) { Set32(b, central + 24, 11); }), 100,
       "zip: tarnix is damaged: its stored size differs from its size"},
      {"a deflated size declared too small",
       patched(deflated, [&](std::string& b) { Set32(b, deflated_central + 24, 4000); }), 100000,
       "zip: tarnix is damaged: it holds 5000 bytes, its header says 4000"},
      {"a deflated size declared too large",
       patched(deflated, [&](std::string& b) { Set32(b, deflated_central + 24, 6000); }), 100000,
       "zip: tarnix is damaged: it holds 5000 bytes, its header says 6000"},
      {"deflated data cut short",
       patched(deflated, [&](std::string& b) { Set32(b, deflated_central + 20, 10); }), 100000,
       "zip: tarnix is damaged: its compressed data ends early"},
      {"more than the limit, as declared", stored, 9, "tarnix in archive is larger than 9 bytes"},
      {"more than the limit, declared less",
       patched(deflated, [&](std::string& b) { Set32(b, deflated_central + 24, 10); }), 100,
       "tarnix in archive is larger than 100 bytes"},
      {"encrypted", patched(stored, [&](std::string& b) { b[central + 8] |= 1; }), 100,
       "zip: tarnix is encrypted"},
      {"another compression method",
       patched(stored, [&](std::string& b) { Set16(b, central + 10, 12); }), 100,
       "zip: tarnix uses compression method 12, which is not supported"},
      {"a local header offset into the central directory",
       patched(stored, [&](std::string& b) { Set32(b, central + 42, 0x7fffffff); }), 100,
       "zip: the local header of tarnix lies outside the archive"},
      {"a local header offset at other bytes",
       patched(stored, [&](std::string& b) { Set32(b, central + 42, 3); }), 100,
       "zip: the local header of tarnix is damaged"},
      {"a compressed size past the central directory",
       patched(stored,
               [&](std::string& b) {
                 // Sizes of 256 MiB stay within the 1 GiB limit, but they put the data far past
                 // the directory at 46. The entry therefore fails before any data is read.
                 Set32(b, central + 20, 0x10000000);
                 Set32(b, central + 24, 0x10000000);
               }),
       uint64_t{1} << 30, "zip: the data of tarnix lies outside the archive"},
      {"more entries than the central directory holds",
       patched(stored,
               [](std::string& b) {
                 // The end record's two entry counts, 14 and 12 bytes before the file's end, stay
                 // equal so the split check passes. A 52-byte directory holds one record, not
                 // 1000.
                 Set16(b, b.size() - 14, 1000);
                 Set16(b, b.size() - 12, 1000);
               }),
       100, "zip: the central directory claims more entries than it holds"},
      {"a central directory offset past the end",
       patched(stored, [](std::string& b) { Set32(b, b.size() - 6, 0x7fffffff); }), 100,
       "zip: the central directory lies outside the archive"},
      {"a central directory record of other bytes",
       patched(stored, [&](std::string& b) { b[central] = 'X'; }), 100,
       "zip: the central directory is damaged"},
      {"a name longer than its record",
       patched(stored, [&](std::string& b) { Set16(b, central + 28, 500); }), 100,
       "zip: the central directory is damaged"},
      {"split over several files",
       patched(stored, [](std::string& b) { Set16(b, b.size() - 18, 1); }), 100,
       "zip: archives split over several files are not supported"},
      {"a ZIP64 end record without its locator",
       patched(stored, [](std::string& b) { Set32(b, b.size() - 6, 0xffffffff); }), 100,
       "zip: the ZIP64 end record is missing"},
  };
  // Each case must fail with exactly its message, which also fixes which check runs first.
  for (const Case& c : cases) {
    auto got = Extract(c.archive, "tarnix", c.max_bytes);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }

  // A changed deflated byte is found by zlib or by the CRC, whichever comes first.
  auto flipped = Extract(patched(deflated, [](std::string& b) { b[40] ^= 0x55; }), "tarnix");
  ASSERT_FALSE(flipped);
  EXPECT_THAT(flipped.error().message(), HasSubstr("zip: tarnix is damaged"));
}

TEST_F(ZipArchiveTest, PassesOnTheSinksErrorAndAMissingFile) {
  const std::filesystem::path path = dir_.path() / "archive.zip";
  testing::WriteText(path, MakeZip({{"tarnix", "x"}}));
  // The sink's own error comes back unchanged, without the `zip:` prefix.
  Status status = ExtractZipEntry(path, "tarnix", 100,
                                  [](std::string_view) -> Status { return Fail("disk full"); });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "disk full");

  // A missing archive fails in ArchiveFile::Open, before any zip record is read.
  status = ExtractZipEntry(dir_.path() / "missing.zip", "tarnix", 100,
                           [](std::string_view) { return Ok(); });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "zip: cannot open the archive");
}

}  // namespace
}  // namespace tarnix::maintenance
