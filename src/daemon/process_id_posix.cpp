/*
 * Returns this process's id on POSIX systems, as getpid gives it, widened to int64_t.
 */
#include <unistd.h>

#include "daemon/process_id.h"

namespace corvantis::daemon {

int64_t ProcessID() { return static_cast<int64_t>(::getpid()); }

}  // namespace corvantis::daemon
