// What the transport needs from the router's side that callers of http_server.h do not.
#pragma once

#include <string>
#include <string_view>

#include "server/http_server.h"

namespace server {

struct ContextAccess {
  // Moves the upgrade request out of c (empty handler when none was made).
  static UpgradeHandler TakeUpgrade(Context& c, UpgradeOptions& opts) {
    opts = std::move(c.upgradeOpts_);
    return std::move(c.upgrade_);
  }
};

// Percent-decoding of a URL path ("+" stays "+"); a "%" without two hex digits stays.
std::string UnescapePath(std::string_view s);

}  // namespace server
