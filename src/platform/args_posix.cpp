/*
 * Copies argv from index 1 on; an argc of 0 or 1 gives an empty list.
 */
#include "platform/args.h"

namespace norv::platform {

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
  return out;
}

}  // namespace norv::platform
