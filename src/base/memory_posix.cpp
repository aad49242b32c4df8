#include <malloc.h>

#include "base/memory.h"

namespace corvantis::base {

void ReturnLargeBlocksAtOnce() {
  // A fixed threshold also turns off its growth; blocks from 256 KiB up are mapped apart.
  (void)::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

void ReleaseFreeMemory() { (void)::malloc_trim(0); }

}  // namespace corvantis::base
