#pragma once
// How the process's heap treats large blocks, for work that spreads large buffers over many threads.

namespace norv::platform {

// Blocks of 256 KiB and more come from the system and go back to it when freed. The C library's
// default raises that bar as large blocks are freed and then keeps them in per-thread pools, which
// for a publish on all cores held several times the memory in use. Process-wide; safe to call more
// than once. A no-op where the heap gives large blocks back already.
void returnLargeBlocks();

}  // namespace norv::platform
