#pragma once
// The updater's own folder in the temporary directory, and what makes it safe to write into where
// that directory is shared by every account.
#include <string>

#include "base/error.h"

namespace norv::platform {

// The updater's work directory in the temporary directory: "<temp>/norv-updater". Where the temporary
// directory is shared by all users (POSIX) and that name is another user's, a folder of this user's
// own beside it instead: "norv-updater-<user id>", or, when another user holds that name too, a
// folder of ours with a name nobody could foresee ("norv-updater-<user id>-XXXXXX", made here when
// none exists yet, reused afterwards). Only looks; the safety checks are secureWorkRoot's. With
// makeUnforeseen false nothing is made: the name's pattern ("...-XXXXXX") stands for the folder a
// run would make, for a description that must leave the machine as it found it.
[[nodiscard]] std::string workRootIn(const std::string& tempDir, bool makeUnforeseen = true);
// Makes sure the updater's own work directory is safe to write into (on a shared temporary
// directory: ours, private, not a link). Creates it where that is needed for the check. Where others
// could have written into it (it was open to them, or something in it is a link, belongs to another
// user or is a folder open to others), everything in it is removed, links as links, so that nothing
// planted there can lead a write or a rename outside it; when that cannot be done, an error.
[[nodiscard]] Status secureWorkRoot(const std::string& workRoot);

}  // namespace norv::platform
