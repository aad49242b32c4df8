// The HTTP face of the stand-in service: the studio-host API, the development surface
// and a small approval page.
#pragma once

#include <httplib.h>

#include "service.h"

namespace corvantis::devservice {

void Route(httplib::Server& server, Service& service);

}  // namespace corvantis::devservice
