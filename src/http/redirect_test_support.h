// What the https-only redirect tables over plain HTTP and over TLS check of each request.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "http/client.h"
#include "tests/support/fake_device_api.h"

namespace tarnix::http {

// A request to `url` that ends at "/final" of `api` unless it was refused with `want_refused` as
// the cause, in which case "/final" still has the `finals` requests it had before.
inline void ExpectFinalOrRefused(const Result<Response>& response, const std::string& url,
                                 const std::optional<std::string>& want_refused,
                                 tarnix::testing::FakeDeviceApi& api, size_t finals) {
  if (want_refused) {
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind(), ErrorKind::kUnknown);
    EXPECT_EQ(response.error().message(), "Get \"" + url + "\": " + *want_refused);
    EXPECT_EQ(api.Requests("GET", "/final").size(), finals);
  } else {
    ASSERT_TRUE(response.has_value()) << response.error().message();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "final");
  }
}

}  // namespace tarnix::http
