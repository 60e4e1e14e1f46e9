#pragma once
// Small file systems of a test's own: a tmpfs of a chosen size is mounted in a mount namespace that
// only the test's programs see, so that nothing on the machine is filled or left mounted.
#include <string>
#include <vector>

namespace norv::test {

// The command that runs a program in a mount namespace of its own where it may mount a tmpfs: as the
// superuser, or as the superuser of a user namespace of its own (unshare -rm), whichever this
// machine allows. Empty where neither is allowed, with the reason in 'why'. Tried once per process.
[[nodiscard]] const std::vector<std::string>& privateMountCommand(std::string* why = nullptr);

}  // namespace norv::test
