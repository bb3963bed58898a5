// Tests of geolocation, the external address and the interface record against local fakes.
#include <gtest/gtest.h>

#include <memory>
#include <stop_token>
#include <thread>

#include "config/settings.h"
#include "host/host_facts.h"
#include "tests/support/fake_device_api.h"
#include "tests/support/temp_home.h"

namespace tarnix::host {
namespace {

using config::Address;
using testing::FakeDeviceApi;
using testing::FakeResponse;
using testing::ScopedEnv;

// The full target the first geolocation service must receive. The field list reaches the fake with
// its commas unescaped.
constexpr std::string_view kPrimaryTarget =
    "/json/?fields=status,message,country,countryCode,region,city,query,isp";

// A successful answer from the first service, and below it the LocationInfo it must turn into.
const std::string kPrimaryBody =
    R"({"status":"success","country":"Norway","countryCode":"NO","region":"Oslo",)"
    R"("city":"Oslo","query":"203.0.113.7","isp":"Example Net"})";
const LocationInfo kPrimaryLocation{"Norway", "NO", "Oslo", "Oslo", "203.0.113.7", "Example Net"};

// An address where nothing listens: a fake's port after the fake is gone.
std::string ClosedUrl() {
  // The fake is built only to learn a port. Destroying it leaves a URL where connections fail,
  // which stands for a service that is down.
  auto gone = std::make_unique<FakeDeviceApi>();
  std::string url = gone->url();
  gone.reset();
  return url;
}

// Long-lived fakes for the tests that need only one service each. The table-driven test builds its
// own fakes per case.
class RemoteFactsTest : public ::testing::Test {
 protected:
  void PointAt(Address address, const std::string& url) {
    // The override variable for a service address is set to the fake's URL, so the code under test
    // contacts the fake.
    env_.Set(std::string(config::OverrideVariable(address)), url);
  }
  FakeDeviceApi primary_;
  FakeDeviceApi secondary_;
  FakeDeviceApi echo_;
  ScopedEnv env_;
};

// One geolocation scenario. secondary_asked says whether the second service must have received a
// request; it is false when the first answer already sufficed.
struct LocationCase {
  std::string label;
  std::optional<FakeResponse> primary;    // nullopt: the service is down
  std::optional<FakeResponse> secondary;  // nullopt: the service is down
  LocationInfo want;
  bool secondary_asked;
};

TEST_F(RemoteFactsTest, LocationComesFromTheFirstServiceThatAnswersWell) {
  const LocationInfo fallback = FallbackLocation();
  // Ordered from the first service deciding alone, through the second deciding, to both failing.
  // The status code never decides: 503 on the first and 429 on the second are still parsed. A
  // missing country or a member of the wrong type falls back.
  const LocationCase cases[] = {
      {"first service answers", FakeResponse{.body = kPrimaryBody},
       FakeResponse{.body = R"({"country":"Sweden"})"}, kPrimaryLocation, false},
      {"status code is not looked at", FakeResponse{.status = 503, .body = kPrimaryBody},
       std::nullopt, kPrimaryLocation, false},
      {"first says fail, second decides",
       FakeResponse{.body = R"({"status":"fail","message":"private range"})"},
       FakeResponse{.body = R"({"country":"Sweden","city":"Lund","ip":"198.51.100.4"})"},
       LocationInfo{.country = "Sweden", .city = "Lund"}, true},
      {"first sends no JSON, second decides", FakeResponse{.body = "<html>quota</html>"},
       FakeResponse{.status = 429, .body = R"({"country":"Sweden"})"},
       LocationInfo{.country = "Sweden"}, true},
      {"second without country", FakeResponse{.body = R"({"status":"fail"})"},
       FakeResponse{.body = R"({"city":"Lund","region":"Skane"})"}, fallback, true},
      {"second with a member of the wrong type", FakeResponse{.body = R"({"status":"fail"})"},
       FakeResponse{.body = R"({"country":"Sweden","city":7})"}, fallback, true},
      {"first down, second answers", std::nullopt, FakeResponse{.body = R"({"country":"Sweden"})"},
       LocationInfo{.country = "Sweden"}, true},
      {"both down", std::nullopt, std::nullopt, fallback, true},
  };
  // Computed once and shared by every case whose service is down.
  const std::string closed = ClosedUrl();
  for (const LocationCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Fresh fakes per case keep request counts from leaking between cases.
    FakeDeviceApi primary;
    FakeDeviceApi secondary;
    if (c.primary) primary.Respond("GET", "/json/", *c.primary);
    if (c.secondary) secondary.Respond("GET", "/json/", *c.secondary);
    // A missing response in the case means the address points at the closed port instead of the
    // fake.
    PointAt(Address::kGeolocationPrimary, c.primary ? primary.url() : closed);
    PointAt(Address::kGeolocationSecondary, c.secondary ? secondary.url() : closed);

    EXPECT_EQ(GetDeviceLocation(), c.want);

    // The first service is always asked exactly once, with the field list in the query.
    if (c.primary) {
      auto asked = primary.Requests();
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_EQ(asked[0].method, "GET");
      EXPECT_EQ(asked[0].target, kPrimaryTarget);
    }
    if (c.secondary) {
      auto asked = secondary.Requests();
      // Zero requests to the second service when the first answered well show that the fallback is
      // not contacted needlessly.
      ASSERT_EQ(asked.size(), c.secondary_asked ? 1u : 0u);
      if (c.secondary_asked) {
        EXPECT_EQ(asked[0].target, "/json/");
      }
    }
  }
}

// A base URL with a path keeps that path, and the service path is appended after it.
TEST_F(RemoteFactsTest, ServiceAddressesMayCarryAPath) {
  primary_.Respond("GET", "/geo/json/", FakeResponse{.body = kPrimaryBody});
  PointAt(Address::kGeolocationPrimary, primary_.url() + "/geo");
  EXPECT_EQ(GetDeviceLocation(), kPrimaryLocation);

  echo_.Respond("GET", "/ip/", FakeResponse{.body = "203.0.113.7"});
  PointAt(Address::kIpEcho, echo_.url() + "/ip");
  EXPECT_EQ(GetExternalIP(), "203.0.113.7");
  ASSERT_EQ(echo_.Requests().size(), 1u);
  // The echo target is the configured path plus "/?format=text".
  EXPECT_EQ(echo_.Requests()[0].target, "/ip/?format=text");
}

// The body comes back untouched: whitespace and a newline stay, an error status is ignored, and an
// empty 204 body gives the empty string.
TEST_F(RemoteFactsTest, ExternalAddressIsTheBodyAsReceived) {
  struct Case {
    FakeResponse answer;
    std::string want;
  };
  const Case cases[] = {
      {{.body = "203.0.113.7"}, "203.0.113.7"},
      {{.body = " 2001:db8::7\n"}, " 2001:db8::7\n"},
      {{.status = 500, .body = "busy"}, "busy"},
      {{.status = 204}, ""},
  };
  for (const Case& c : cases) {
    FakeDeviceApi echo;
    echo.Respond("GET", "/", c.answer);
    PointAt(Address::kIpEcho, echo.url());
    EXPECT_EQ(GetExternalIP(), c.want);
    ASSERT_EQ(echo.Requests().size(), 1u);
    EXPECT_EQ(echo.Requests()[0].target, "/?format=text");
  }
  // An unreachable echo service also gives the empty string, the same as an empty body.
  PointAt(Address::kIpEcho, ClosedUrl());
  EXPECT_EQ(GetExternalIP(), "");
}

TEST_F(RemoteFactsTest, InterfaceRecordCarriesTheExternalAddress) {
  echo_.Respond("GET", "/", FakeResponse{.body = "198.51.100.23"});
  PointAt(Address::kIpEcho, echo_.url());
  // The expected record comes from the same listing and choice the code uses, so the test holds on
  // any host's interfaces.
  auto interfaces = platform::ListNetworkInterfaces();
  ASSERT_TRUE(interfaces.has_value()) << interfaces.error().message();
  auto expected = ChoosePrimaryInterface(*interfaces);

  auto info = GetNetworkInterfaceInfo();
  // When no interface is chosen, the call fails before the echo service is reached.
  if (!expected) {
    // A host with loopback only: no interface, and no reason to ask for the address.
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().message(), "no suitable network interface found");
    EXPECT_TRUE(echo_.Requests().empty());
    return;
  }
  ASSERT_TRUE(info.has_value()) << info.error().message();
  // The only difference from the chosen interface is the external address filled in from the echo
  // body.
  expected->external_ip = "198.51.100.23";
  EXPECT_EQ(*info, *expected);
  EXPECT_EQ(info->link_state, "up");
}

// An unreachable echo service does not fail the record; external_ip stays empty.
TEST_F(RemoteFactsTest, InterfaceRecordSurvivesASilentEchoService) {
  PointAt(Address::kIpEcho, ClosedUrl());
  auto interfaces = platform::ListNetworkInterfaces();
  ASSERT_TRUE(interfaces.has_value());
  auto expected = ChoosePrimaryInterface(*interfaces);
  if (!expected) GTEST_SKIP() << "this host has no interface with an IPv4 address";
  auto info = GetNetworkInterfaceInfo();
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(*info, *expected);  // external address left empty
}

TEST_F(RemoteFactsTest, AStopCancelsTheLookupsAndAsksNoOtherService) {
  // Both stall for an hour: the calls only return if the stop cancels them.
  const FakeResponse stalled{.body = kPrimaryBody, .delay = std::chrono::hours(1)};
  primary_.Respond("GET", "/json/", stalled);
  secondary_.Respond("GET", "/json/", FakeResponse{.body = R"({"country":"Sweden"})"});
  echo_.Respond("GET", "/", FakeResponse{.body = "203.0.113.7", .delay = std::chrono::hours(1)});
  PointAt(Address::kGeolocationPrimary, primary_.url());
  PointAt(Address::kGeolocationSecondary, secondary_.url());
  PointAt(Address::kIpEcho, echo_.url());
  // The jthread captures the stop_source by reference. It is joined when it leaves its block, so
  // each source is declared before its thread and outlives it.
  auto stop_soon = [](std::stop_source& stop) {
    return std::jthread([&stop] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      stop.request_stop();
    });
  };

  std::stop_source location_stop;
  {
    // The inner block joins the stopper before the requests are inspected.
    auto stopper = stop_soon(location_stop);
    // The stopped first request yields nothing. With the stop already requested, the second
    // service is skipped and the fallback is returned.
    EXPECT_EQ(GetDeviceLocation(location_stop.get_token()), FallbackLocation());
  }
  // Shows that the stop kept the second geolocation service from being asked at all.
  EXPECT_TRUE(secondary_.Requests().empty());

  std::stop_source echo_stop;
  {
    auto stopper = stop_soon(echo_stop);
    EXPECT_EQ(GetExternalIP(echo_stop.get_token()), "");
  }
  // Already stopped: nothing is asked at all.
  EXPECT_EQ(GetExternalIP(echo_stop.get_token()), "");
  // Only the first, cancelled call reached the echo fake; the call made after the stop sent
  // nothing.
  EXPECT_EQ(echo_.Requests().size(), 1u);
}

}  // namespace
}  // namespace tarnix::host
