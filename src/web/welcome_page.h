// The welcome page: fixed markup compiled into the program, rendered with every value escaped.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "web/welcome_server.h"

namespace tarnix::web {

// The tunnel value the page shows as plain text rather than a link.
inline constexpr std::string_view kTunnelNotConfigured = "Not configured";

// Whether the page may make a link of this address: an absolute http or https URL. Anything else
// ("javascript:...", "data:...", a relative path) is shown as text, so a stored value can never
// run script in the owner's browser.
bool IsLinkableUrl(std::string_view url);

// The whole HTML document for the record. Fails only if the built-in template is broken, which
// the tests rule out.
Result<std::string> RenderWelcomePage(const NodeInfo& info);

}  // namespace tarnix::web
