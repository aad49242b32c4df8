// The current process id, behind the platform split.
#pragma once

#include <cstdint>

namespace corvantis::daemon {

int64_t ProcessID();

}  // namespace corvantis::daemon
