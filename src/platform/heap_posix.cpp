#include "platform/heap.h"

#include <malloc.h>

namespace norv::platform {

void returnLargeBlocks() {
  // A fixed threshold also ends glibc's raising of it.
  (void)::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

}  // namespace norv::platform
