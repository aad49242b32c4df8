// The allocator's hold on freed memory, for the roles that run for long.
#pragma once

namespace corvantis::base {

// Large blocks go back to the system as soon as they are freed. (The allocator would raise
// its threshold after the first large block freed and keep every later one of up to that
// size for the life of the process.) Threads share a few arenas instead of one each. Called
// once, early, by a long-running role.
void ReturnLargeBlocksAtOnce();

// Gives the free memory the allocator holds back to the system; after a large piece of
// work is done, so that an idle process returns to its small size.
void ReleaseFreeMemory();

}  // namespace corvantis::base
