// Tests of SHA-256 against the published test vectors and at every padding boundary.
#include "host/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnix::host {
namespace {

// Lowercase digits, high nibble first, the same form as the published vectors.
std::string Hex(const Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : digest) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

// A named message with its expected digest in lowercase hex.
struct DigestCase {
  std::string name;
  std::string message;
  std::string want;
};

// The FIPS 180-4 examples and the one-million-'a' message.
const DigestCase kVectors[] = {
    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"896 bits",
     "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnop"
     "q"
     "rsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {"one million a", std::string(1'000'000, 'a'),
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256Test, StandardVectors) {
  for (const DigestCase& c : kVectors) {
    // The name is printed on failure because one loop covers all vectors.
    EXPECT_EQ(Hex(Sha256(c.message)), c.want) << c.name;
  }
}

// The padding takes a second block from 56 bytes into a block on; the length field must land in
// the last eight bytes whichever way it falls.
TEST(Sha256Test, LengthsAroundTheBlockAndPaddingBoundaries) {
  // Lengths in bytes of 'a' around the boundaries. 55 pads within one block, 56 and 57 force a
  // second block, and 63, 64 and 65 straddle a full block. 119 and 120 repeat the 55/56 limit in
  // the second block, and 128 is two full blocks followed by a block of padding alone.
  struct Length {
    size_t bytes;
    std::string want;
  };
  const Length lengths[] = {
      {55, "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {56, "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {57, "f13b2d724659eb3bf47f2dd6af1accc87b81f09f59f2b75e5c0bed6589dfe8c6"},
      {63, "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {64, "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {65, "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
      {119, "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
      {120, "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
      {128, "6836cf13bac400e9105071cd6af47084dfacad4e5e302c94bfed24e013afb73e"},
  };
  for (const Length& length : lengths) {
    EXPECT_EQ(Hex(Sha256(std::string(length.bytes, 'a'))), length.want) << length.bytes;
  }
}

TEST(Sha256Test, PiecesMayBeCutAnywhere) {
  for (const DigestCase& c : kVectors) {
    // Piece sizes both smaller and larger than a block, and equal to it. Sizes 55 and 63 leave
    // buffered tails of different lengths before the next Update.
    for (size_t piece : {size_t{1}, size_t{3}, size_t{55}, size_t{63}, size_t{64}, size_t{65},
                         size_t{1000}, size_t{4096}}) {
      // The million-byte message is fed only in large pieces; small ones would make a very large
      // number of calls.
      if (c.message.size() > 100'000 && piece < 55) continue;  // a million calls prove nothing more
      Sha256Hasher hasher;
      for (size_t at = 0; at < c.message.size(); at += piece) {
        // substr clamps, so the final piece is simply shorter than the rest.
        hasher.Update(std::string_view(c.message).substr(at, piece));
      }
      EXPECT_EQ(Hex(hasher.Finish()), c.want) << c.name << " in pieces of " << piece;
    }
  }
  // Two pieces, cut at every place of a message longer than a block.
  const DigestCase& long_message = kVectors[3];
  // Cuts run from 0 to the full size inclusive, so an empty first piece and an empty second piece
  // are both covered.
  for (size_t cut = 0; cut <= long_message.message.size(); ++cut) {
    Sha256Hasher hasher;
    hasher.Update(std::string_view(long_message.message).substr(0, cut));
    hasher.Update(std::string_view(long_message.message).substr(cut));
    EXPECT_EQ(Hex(hasher.Finish()), long_message.want) << "cut at " << cut;
  }
}

TEST(Sha256Test, FinishStartsOver) {
  Sha256Hasher hasher;
  hasher.Update("something else entirely");
  // The first digest is discarded; what matters is that nothing given earlier leaks into the next
  // one.
  hasher.Finish();
  // Finishing with no input since must equal the empty-message digest.
  EXPECT_EQ(Hex(hasher.Finish()), kVectors[0].want) << "nothing given since";
  // The split across two calls must give the same digest as hashing "abc" at once.
  hasher.Update("ab");
  hasher.Update("c");
  EXPECT_EQ(Hex(hasher.Finish()), kVectors[1].want);
}

}  // namespace
}  // namespace tarnix::host
