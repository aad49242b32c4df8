#include <windows.h>

#include "base/memory.h"

namespace corvantis::base {

// The Windows heap hands large blocks to the system by itself.
void ReturnLargeBlocksAtOnce() {}

void ReleaseFreeMemory() { (void)HeapCompact(GetProcessHeap(), 0); }

}  // namespace corvantis::base
