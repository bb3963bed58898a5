// Tests of the generated identifiers and digests.
#include <gtest/gtest.h>

#include "host/host_facts.h"

namespace tarnix::host {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// 2023-11-14 22:13:20.123456789 UTC.
const Clock::time_point kNow = Clock::time_point(seconds(1700000000) + nanoseconds(123456789));

// Empty text also counts as lowercase hex, because find_first_not_of returns npos when there is
// nothing to search.
bool IsLowerHex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// One generated value beside the exact text it must equal.
struct Case {
  std::string got;
  std::string want;
};

TEST(IdentifiersTest, HaveTheirExactForms) {
  // A fixed clock and name make every form exact, so any change in layout, separators or digest
  // length fails here.
  const Case cases[] = {
      {GenerateDeviceID("Lab-PC", kNow), "device-Lab-PC-1700000000"},
      {GenerateNodeID("Lab-PC", kNow), "node-Lab-PC-1700000000"},
      // Seconds are whole seconds since 1970, never rounded up.
      {GenerateDeviceID("a", Clock::time_point(nanoseconds(999999999))), "device-a-0"},
      // The first 20 bytes of SHA-256("wallet-1700000000123456789-Lab-PC").
      {GenerateWalletAddress("Lab-PC", kNow), "0x9e544e5d15a2898b992b00d286566b686b345cab"},
      // One nanosecond later is another address.
      {GenerateWalletAddress("Lab-PC", kNow + nanoseconds(1)),
       "0x69f4ff988cf028d0ac4ed744a72e84aa5fa913f3"},
      // SHA-256("node-Lab-PC-1700000000|premium|individual|1700000000").
      {GenerateNodeMetadataHash("node-Lab-PC-1700000000", "premium", "individual", kNow),
       "580043944441ed5785791fe183437ba8990ae7399d58dac13ee662bd117729b0"},
  };
  // Each case is checked on its own, so one mismatch still reports the others.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(IdentifiersTest, ProfileHashIsPlainSha256) {
  const Case cases[] = {
      {GenerateProfileHash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {GenerateProfileHash("abc"),
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {GenerateProfileHash("Ana|ana@example.com|individual"),
       "7014e8895940f0f494d106b7a7725f0a61169c9ebba0d823d0688960a376d7d1"},
      // UTF-8 bytes as given.
      {GenerateProfileHash("Zo\xC3\xAB"),
       "c6a12698582fc1104ea24107a2d7268145ff06ef859707729d01fd060897f067"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// The overloads without arguments read the real host name and clock, so only their shape and a
// time window can be checked.
TEST(IdentifiersTest, SystemClockFormsUseThisHostAndNow) {
  const std::string name = GetDeviceName();
  // Floored seconds taken before and after the two calls bracket the embedded time, even when a
  // second boundary falls between them.
  const auto before = std::chrono::floor<seconds>(Clock::now()).time_since_epoch().count();
  const std::string device_id = GenerateDeviceID();
  const std::string node_id = GenerateNodeID();
  const auto after = std::chrono::floor<seconds>(Clock::now()).time_since_epoch().count();

  const std::string device_prefix = "device-" + name + "-";
  ASSERT_TRUE(device_id.starts_with(device_prefix)) << device_id;
  // stoll reads the digits after the prefix; it throws if none are there.
  const long long device_seconds = std::stoll(device_id.substr(device_prefix.size()));
  EXPECT_GE(device_seconds, before);
  EXPECT_LE(device_seconds, after);
  // Only the prefix of the node identifier is checked; its seconds come from the same kind of
  // floor as the device one.
  ASSERT_TRUE(node_id.starts_with("node-" + name + "-")) << node_id;

  const std::string address = GenerateWalletAddress();
  // 42 is "0x" plus two digits for each of the 20 kept bytes.
  EXPECT_EQ(address.size(), 42u);
  EXPECT_TRUE(address.starts_with("0x"));
  EXPECT_TRUE(IsLowerHex(address.substr(2))) << address;

  const std::string hash = GenerateNodeMetadataHash(node_id, "basic", "individual");
  // 64 is two digits for each of the 32 digest bytes.
  EXPECT_EQ(hash.size(), 64u);
  EXPECT_TRUE(IsLowerHex(hash)) << hash;
}

}  // namespace
}  // namespace tarnix::host
