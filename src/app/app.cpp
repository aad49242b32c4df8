/*
 * Returns settings fixed at build time through the macros of build_settings.h; IsDevBuild is true
 * when the version ends in "-dev", as in "1.2.0-dev".
 */
#include "app/app.h"

#include "app/build_settings.h"

namespace corvantis::app {

std::string_view Version() { return CORVANTIS_BUILD_VERSION; }
bool IsDevBuild() { return Version().ends_with("-dev"); }
std::string_view DefaultServer() { return CORVANTIS_BUILD_SERVER; }
std::string_view UpdateHost() { return CORVANTIS_BUILD_UPDATE_HOST; }
std::string_view UpdateKey() { return CORVANTIS_BUILD_UPDATE_KEY; }
std::string_view StudioDomain() { return CORVANTIS_BUILD_STUDIO_DOMAIN; }

}  // namespace corvantis::app
