#include "platform/heap.h"

namespace norv::platform {

// The Windows heap takes large blocks from the system and returns them as they are freed.
void returnLargeBlocks() {}

}  // namespace norv::platform
