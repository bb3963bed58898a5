// Tests of the device name, the location answers, the record encodings and the interface choice.
#include "host/host_facts.h"

#include <gtest/gtest.h>

#include "platform/host_name.h"

namespace tarnix::host {
namespace {

using platform::AddressFamily;
using platform::IpAddress;
using platform::NetworkInterface;

// Each case goes through DeviceNameFrom, which walks the host name one UTF-8 sequence at a time. A
// one-byte sequence that is an ASCII letter, digit or "-" is kept, and anything else adds a single
// "-". So "café" keeps "caf" and turns the two-byte é into one "-", giving "caf-". A byte such as
// 0xFF starts no valid sequence, counts as length one and gives its own "-".
TEST(DeviceNameTest, ReplacesEveryOtherCharacterByOneDash) {
  struct Case {
    std::string host_name;
    std::string want;
  };
  const Case cases[] = {
      {"my_laptop.local", "my-laptop-local"},
      {"Lab-PC", "Lab-PC"},
      {"Lab PC", "Lab-PC"},
      {"UPPER-lower-123", "UPPER-lower-123"},
      // One character, however many bytes, becomes one "-".
      {"caf\xC3\xA9", "caf-"},  // é, two bytes
      {"\xE2\x82\xAC"
       "1",
       "-1"},  // €, three bytes
      {"a\xF0\x9F\x98\x80"
       "b",
       "a-b"},  // 😀, four bytes
      // Bytes that form no character count one by one.
      {"a\xFF\xFE"
       "b",
       "a--b"},
      {"a\xC3", "a-"},
      {"\xE0\x80\x80", "---"},  // an overlong form is not a character
      {"", "tarnix-device"},
  };
  // The host name is streamed after a failed check so the failing input appears in the test
  // output.
  for (const Case& c : cases) EXPECT_EQ(DeviceNameFrom(c.host_name), c.want) << c.host_name;
}

// Reads the real host name and checks that GetDeviceName equals the pure step applied to that same
// name. The result must be non-empty either way, because an empty name maps to "tarnix-device".
TEST(DeviceNameTest, CleansThisHostsName) {
  auto host_name = platform::HostName();
  // ASSERT rather than EXPECT, because the dereference of host_name below needs a value; the test
  // stops here when the platform cannot read it.
  ASSERT_TRUE(host_name.has_value()) << host_name.error().message();
  EXPECT_EQ(GetDeviceName(), DeviceNameFrom(*host_name));
  EXPECT_FALSE(GetDeviceName().empty());
}

// LocationFromPrimaryAnswer reads members leniently: a member that is not a string leaves its
// field empty instead of failing. The whole answer is still rejected unless the body is a JSON
// object whose "status" is exactly "success". Case matters, so "SUCCESS" gives nullopt. A boolean
// true also gives nullopt, because the lenient read leaves status empty.
TEST(LocationTest, PrimaryAnswerNeedsSuccessAndTakesOnlyStrings) {
  struct Case {
    std::string body;
    std::optional<LocationInfo> want;
  };
  const Case cases[] = {
      {R"({"status":"success","country":"Norway","countryCode":"NO","region":"Oslo",)"
       R"("city":"Oslo","query":"203.0.113.7","isp":"Example Net"})",
       LocationInfo{"Norway", "NO", "Oslo", "Oslo", "203.0.113.7", "Example Net"}},
      // Members of another type, or missing, are left empty.
      {R"({"status":"success","country":"Norway","countryCode":7,"region":null,"city":["x"]})",
       LocationInfo{.country = "Norway"}},
      // Success without a country is still this service's answer.
      {R"({"status":"success"})", LocationInfo{}},
      {R"({"status":"fail","message":"reserved range","country":"Norway"})", std::nullopt},
      {R"({"status":"SUCCESS","country":"Norway"})", std::nullopt},
      {R"({"status":true,"country":"Norway"})", std::nullopt},
      {R"({"country":"Norway"})", std::nullopt},
      {R"(["success"])", std::nullopt},
      {"<html>busy</html>", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(LocationFromPrimaryAnswer(c.body), c.want) << c.body;
}

// The secondary body goes through the strict LocationInfo reader, so unlike the primary answer,
// one member of the wrong type (for example "city":42) rejects the whole record. Unknown members
// such as "ip" or "extra" are ignored. A record that decodes but has an empty country, including
// "null" decoded as the empty record, still becomes nullopt.
TEST(LocationTest, SecondaryAnswerDecodesAsARecordWithACountry) {
  struct Case {
    std::string body;
    std::optional<LocationInfo> want;
  };
  const Case cases[] = {
      {R"({"ip":"203.0.113.7","country":"NO","city":"Oslo","region":"Oslo","isp":"Example"})",
       LocationInfo{.country = "NO", .region = "Oslo", .city = "Oslo", .isp = "Example"}},
      {R"({"country":"Norway","countryCode":"NO","query":"203.0.113.7","extra":[1,2]})",
       LocationInfo{.country = "Norway", .country_code = "NO", .query = "203.0.113.7"}},
      {R"({"country":"Norway","city":null})", LocationInfo{.country = "Norway"}},
      {R"({"city":"Oslo"})", std::nullopt},
      {R"({"country":""})", std::nullopt},
      // A member of the wrong type spoils the whole record.
      {R"({"country":"Norway","city":42})", std::nullopt},
      {R"({"country":{"name":"Norway"}})", std::nullopt},
      {R"(["Norway"])", std::nullopt},
      {"null", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(LocationFromSecondaryAnswer(c.body), c.want) << c.body;
}

// The fallback sets only country and country code; region, city, query and isp must stay empty for
// the equality to hold.
TEST(LocationTest, FallbackRecord) {
  EXPECT_EQ(FallbackLocation(),
            (LocationInfo{.country = "Somewhere on Planet Earth", .country_code = "XX"}));
}

TEST(RecordJsonTest, EncodesEveryMemberInOrder) {
  LocationInfo location{"Norway", "NO", "Oslo", "Oslo", "203.0.113.7", "Example <Net>"};
  EXPECT_EQ(json::Encode(json::OrderedJson(location)),
            R"({"country":"Norway","countryCode":"NO","region":"Oslo","city":"Oslo",)"
            R"("query":"203.0.113.7","isp":"Example \u003cNet\u003e"})");
  // An empty record still writes all six members, each as an empty string; no member is ever
  // omitted.
  EXPECT_EQ(json::Encode(json::OrderedJson(LocationInfo{})),
            R"({"country":"","countryCode":"","region":"","city":"","query":"","isp":""})");

  // Positional initialisation follows declaration order: name, mac, ip, external ip, gateway, link
  // state.
  NetworkInterfaceInfo interface { "eth0", "02:42:ac:11:00:02", "172.17.0.2", "", "", "up" };
  EXPECT_EQ(json::Encode(json::OrderedJson(interface)),
            R"({"interfaceName":"eth0","mac":"02:42:ac:11:00:02","ip":"172.17.0.2",)"
            R"("externalIp":"","gateway":"","linkState":"up"})");
  // The sorted form carries the same members.
  EXPECT_EQ(json::Json(interface).size(), 6u);
}

// Round-trips through both JSON kinds. For OrderedJson, DecodeOrThrow first converts the value to
// Json, because json::ReadInto is called with a Json.
TEST(RecordJsonTest, DecodesWhatItEncodes) {
  LocationInfo location{"Norway", "NO", "Oslo", "Oslo", "203.0.113.7", "Example"};
  EXPECT_EQ(json::Json(location).get<LocationInfo>(), location);
  EXPECT_EQ(json::OrderedJson(location).get<LocationInfo>(), location);
  NetworkInterfaceInfo interface {
    "eth0", "02:42:ac:11:00:02", "172.17.0.2", "198.51.100.1", "", "up"
  };
  EXPECT_EQ(json::Json(interface).get<NetworkInterfaceInfo>(), interface);
  EXPECT_EQ(json::OrderedJson(interface).get<NetworkInterfaceInfo>(), interface);
  // A reader fault is rethrown as nlohmann's type_error 302 carrying the reader's message. Here a
  // number stands where "ip" needs a string; below, an array stands where an object or null is
  // required.
  EXPECT_THROW(json::Json::parse(R"({"ip":1})").get<NetworkInterfaceInfo>(),
               nlohmann::json::type_error);
  EXPECT_THROW(json::Json::parse("[]").get<LocationInfo>(), nlohmann::json::type_error);
}

// ServiceUrl strips every trailing "/" from the base path before appending the path. So "/echo/"
// becomes "/echo", and then "/echo" + "/" gives "/echo/". A base with no path joins to just the
// path; a lone "/" result is stored as an empty absolute path. Parameters go after any query the
// base already has, encoded where needed ("a b&c" becomes "a%20b%26c"), and a fragment is dropped.
TEST(ServiceUrlTest, AppendsPathAndQueryToTheBase) {
  struct Case {
    std::string base;
    std::string path;
    QueryParameters query;
    std::string want;
  };
  const Case cases[] = {
      {"http://ip-api.com",
       "/json/",
       {{"fields", "status,message,country"}},
       "http://ip-api.com/json/?fields=status,message,country"},
      {"https://ipapi.co", "/json/", {}, "https://ipapi.co/json/"},
      {"https://api.ipify.org", "/", {{"format", "text"}}, "https://api.ipify.org/?format=text"},
      {"http://127.0.0.1:8080/geo", "/json/", {}, "http://127.0.0.1:8080/geo/json/"},
      {"http://127.0.0.1:8080/echo/",
       "/",
       {{"format", "text"}},
       "http://127.0.0.1:8080/echo/?format=text"},
      // A query of the base's own is kept; values that need it are encoded.
      {"https://geo.example/v1?key=k1",
       "/json/",
       {{"q", "a b&c"}},
       "https://geo.example/v1/json/?key=k1&q=a%20b%26c"},
      {"https://geo.example/#top", "/json/", {}, "https://geo.example/json/"},
  };
  // ASSERT inside the loop returns from the whole test, so the cases after the first failure are
  // not checked.
  for (const Case& c : cases) {
    auto url = ServiceUrl(c.base, c.path, c.query);
    ASSERT_TRUE(url.has_value()) << c.base << ": " << url.error().message();
    EXPECT_EQ(*url, c.want);
  }
  // parse_uri needs an absolute URI with a scheme, so both text with spaces and the empty string
  // give an error result.
  EXPECT_FALSE(ServiceUrl("not a url", "/json/", {}).has_value());
  EXPECT_FALSE(ServiceUrl("", "/", {}).has_value());
}

// These helpers build platform::IpAddress as a family plus raw bytes, which is the shape AsIPv4
// inspects.
IpAddress V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {AddressFamily::kIPv4, {a, b, c, d}};
}

IpAddress V6(std::vector<uint8_t> bytes) { return {AddressFamily::kIPv6, std::move(bytes)}; }

// IPv4-mapped form: ten zero bytes, then 0xff 0xff, then the four IPv4 bytes; AsIPv4 reads the
// last four as the address.
IpAddress Mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d});
}

// Bytes 10 and 11 are not 0xff, so this address and the link-local one below never count as IPv4.
const IpAddress kIPv6Loopback = V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
const IpAddress kIPv6LinkLocal = V6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5});
// Upper-case byte literals check that the formatter writes lower case: 0x0B becomes "0b".
const std::vector<uint8_t> kMac = {0x02, 0x42, 0xAC, 0x11, 0x00, 0x0B};

// Skipped on its loopback flag alone, before any of its addresses is looked at.
NetworkInterface Loopback() {
  return {.name = "lo",
          .up = true,
          .loopback = true,
          .hardware_address = std::vector<uint8_t>(6, 0),
          .addresses = {V4(127, 0, 0, 1), kIPv6Loopback}};
}

// ChoosePrimaryInterface takes interfaces in the given order and skips any that is loopback or
// down. Within an interface, it takes the first address that converts to IPv4 and whose first
// octet is not 127. An unset hardware_address yields mac "". The choice never fills the external
// ip or the gateway, so the expected records leave them empty.
TEST(ChoosePrimaryInterfaceTest, TakesFirstUsableIPv4Address) {
  struct Case {
    std::string label;
    std::vector<NetworkInterface> interfaces;
    std::optional<NetworkInterfaceInfo> want;  // nullopt: no suitable interface
  };
  // The last case's IPv4 record holds three bytes; AsIPv4's size check rejects it instead of
  // reading four.
  const Case cases[] = {
      {"only loopback", {Loopback()}, std::nullopt},
      {"nothing at all", {}, std::nullopt},
      {"IPv6 only is skipped",
       {Loopback(), {.name = "wlan0", .up = true, .addresses = {kIPv6LinkLocal}}},
       std::nullopt},
      {"down interface is skipped",
       {{.name = "eth0", .up = false, .hardware_address = kMac, .addresses = {V4(10, 0, 0, 2)}},
        {.name = "eth1", .up = true, .addresses = {V4(10, 0, 1, 2)}}},
       NetworkInterfaceInfo{.interface_name = "eth1", .ip = "10.0.1.2", .link_state = "up"}},
      {"first interface in the given order wins, its first IPv4 address",
       {Loopback(),
        {.name = "eth0",
         .up = true,
         .hardware_address = kMac,
         .addresses = {kIPv6LinkLocal, V4(192, 168, 1, 20), V4(192, 168, 1, 21)}},
        {.name = "eth1", .up = true, .addresses = {V4(10, 0, 1, 2)}}},
       NetworkInterfaceInfo{.interface_name = "eth0",
                            .mac = "02:42:ac:11:00:0b",
                            .ip = "192.168.1.20",
                            .link_state = "up"}},
      {"IPv4-mapped address counts as IPv4",
       {{.name = "tun0", .up = true, .addresses = {kIPv6LinkLocal, Mapped(100, 64, 0, 9)}}},
       NetworkInterfaceInfo{.interface_name = "tun0", .ip = "100.64.0.9", .link_state = "up"}},
      {"loopback addresses on an ordinary interface are skipped",
       {{.name = "eth0", .up = true, .addresses = {V4(127, 0, 1, 1), Mapped(127, 0, 0, 1)}},
        {.name = "eth1", .up = true, .addresses = {V4(127, 3, 0, 1), V4(172, 16, 0, 4)}}},
       NetworkInterfaceInfo{.interface_name = "eth1", .ip = "172.16.0.4", .link_state = "up"}},
      {"loopback flag wins over a routable address",
       {{.name = "lo", .up = true, .loopback = true, .addresses = {V4(10, 9, 9, 9)}}},
       std::nullopt},
      {"malformed address records are ignored",
       {{.name = "eth0", .up = true, .addresses = {{AddressFamily::kIPv4, {10, 0, 0}}}}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    auto chosen = ChoosePrimaryInterface(c.interfaces);
    if (c.want) {
      ASSERT_TRUE(chosen.has_value()) << c.label << ": " << chosen.error().message();
      EXPECT_EQ(*chosen, *c.want) << c.label;
    } else {
      // ASSERT_FALSE comes first because error() is read on the next line and only holds a message
      // when there is no value.
      ASSERT_FALSE(chosen.has_value()) << c.label;
      EXPECT_EQ(chosen.error().message(), "no suitable network interface found") << c.label;
    }
  }
}

// The EUI-64 input shows the length is not fixed at six. The ":" separator is added only once the
// text is non-empty, so no bytes give "".
TEST(FormatHardwareAddressTest, LowerCasePairs) {
  const std::vector<uint8_t> eui64 = {0x00, 0x1A, 0x2B, 0xFF, 0xFE, 0x3C, 0x4D, 0x5E};
  EXPECT_EQ(FormatHardwareAddress(kMac), "02:42:ac:11:00:0b");
  EXPECT_EQ(FormatHardwareAddress(eui64), "00:1a:2b:ff:fe:3c:4d:5e");
  EXPECT_EQ(FormatHardwareAddress({}), "");
}

// Uses the real platform listing, so it checks only what holds on any host: a loopback interface
// exists, is up and holds 127.0.0.1.
TEST(NetworkInterfacesTest, ListsThisHostsInterfaces) {
  auto interfaces = platform::ListNetworkInterfaces();
  ASSERT_TRUE(interfaces.has_value()) << interfaces.error().message();
  // Every Linux host, container or not, has a loopback interface with 127.0.0.1.
  auto loopback = std::find_if(interfaces->begin(), interfaces->end(),
                               [](const NetworkInterface& i) { return i.loopback; });
  ASSERT_NE(loopback, interfaces->end());
  EXPECT_TRUE(loopback->up);
  EXPECT_NE(std::find(loopback->addresses.begin(), loopback->addresses.end(), V4(127, 0, 0, 1)),
            loopback->addresses.end());
  for (const NetworkInterface& interface : *interfaces) {
    EXPECT_EQ(interface.name.find(':'), std::string::npos) << interface.name;
  }
}

}  // namespace
}  // namespace tarnix::host
