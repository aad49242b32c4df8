// Build settings of the app: version, service origin, update feed, Studio's domain.
#pragma once

#include <string_view>

namespace corvantis::app {

// The app version; one ending in "-dev" marks a development build.
std::string_view Version();
bool IsDevBuild();
// The built-in service origin (an https origin), used when CORVANTIS_SERVER is not set.
std::string_view DefaultServer();
std::string_view UpdateHost();
// The built-in update verification key as unpadded base64url; empty when the build has none.
std::string_view UpdateKey();
std::string_view StudioDomain();

}  // namespace corvantis::app
