// The node loop's operations that the account commands use.
#include "cli/groups.h"

namespace tarnix::cli {

registration::NodeLoop NodeLoopFor(console::Console&) {
  // The heartbeat service is not part of this build yet: without it there is neither a loop to
  // start nor its login to renew the tokens with.
  return registration::NodeLoop{
      .start_heartbeat = [](config::Config&) -> Status {
        return Fail("not available in this build");
      },
      .refresh_access_token = [](const config::Config&, bool) -> Result<deviceapi::LoginTokens> {
        return Fail("not available in this build");
      },
  };
}

}  // namespace tarnix::cli
