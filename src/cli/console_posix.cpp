// On POSIX every process already has its parent's standard streams: nothing to attach.
#include "cli/cli.h"

namespace corvantis::cli {

void AttachConsole() {}

}  // namespace corvantis::cli
