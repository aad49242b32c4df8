#include <malloc.h>

#include "base/memory.h"

namespace corvantis::base {

void ReturnLargeBlocksAtOnce() {
  // A fixed threshold also turns off its growth; blocks from 256 KiB up are mapped apart.
  (void)::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // Each thread that allocates would otherwise get an arena of its own (up to eight per
  // core), and every arena keeps some pages after its work: a burst of serving tasks
  // would leave the idle process larger. Two are plenty for a process that mostly waits.
  (void)::mallopt(M_ARENA_MAX, 2);
}

void ReleaseFreeMemory() { (void)::malloc_trim(0); }

}  // namespace corvantis::base
