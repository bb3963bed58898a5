// Tests of error values: the kind a failure is made with survives every layer's wrapping.
#include "common/error.h"

#include <gtest/gtest.h>

namespace tarnix {
namespace {

// Each kind is made by Fail, wrapped twice and checked afterwards. kUnknown is in the list, so the
// kind used when none is given must also come through both wraps unchanged.
TEST(ErrorTest, WrappingKeepsTheKindAndPrefixesTheAction) {
  for (ErrorKind kind : {ErrorKind::kUnknown, ErrorKind::kBodyReadFailed, ErrorKind::kCancelled}) {
    Status failed = Fail(kind, "connection reset by {}", "peer");
    // This stops the case before failed.error() is read, because the later lines need a failed
    // Status to wrap.
    ASSERT_FALSE(failed);
    Status once = Wrap(failed.error(), "failed to read response");
    Status twice = Wrap(once.error(), "failed to send heartbeat");
    EXPECT_EQ(twice.error().kind(), kind);
    // Each Wrap puts its action and ": " in front, so the outermost action comes first. The
    // innermost text is Fail's formatted message, with "{}" filled by "peer".
    EXPECT_EQ(twice.error().message(),
              "failed to send heartbeat: failed to read response: connection reset by peer");
  }
}

TEST(ErrorTest, EveryWayToMakeAnErrorGivesItsKind) {
  struct Case {
    std::string what;
    Error error;
    ErrorKind want_kind;
    std::string want_message;
  };
  // There is one case for each way of making an error. Wherever no kind is given the kind is
  // kUnknown, and a default-constructed Error also has an empty message.
  const Case cases[] = {
      {"plain text", Fail(std::string("disk full")).error(), ErrorKind::kUnknown, "disk full"},
      {"formatted", Fail("open {}: {}", "/x", "denied").error(), ErrorKind::kUnknown,
       "open /x: denied"},
      {"plain text of a kind", Fail(ErrorKind::kCancelled, std::string("stopped")).error(),
       ErrorKind::kCancelled, "stopped"},
      {"formatted of a kind", Fail(ErrorKind::kBodyReadFailed, "{} bytes short", 90).error(),
       ErrorKind::kBodyReadFailed, "90 bytes short"},
      {"constructed", Error("x"), ErrorKind::kUnknown, "x"},
      {"constructed with a kind", Error("x", ErrorKind::kCancelled), ErrorKind::kCancelled, "x"},
      {"default", Error(), ErrorKind::kUnknown, ""},
  };
  for (const Case& c : cases) {
    // The loop has no SCOPED_TRACE, so `<< c.what` names the failing case.
    EXPECT_EQ(c.error.kind(), c.want_kind) << c.what;
    EXPECT_EQ(c.error.message(), c.want_message) << c.what;
  }
}

}  // namespace
}  // namespace tarnix
