#pragma once
#include <string>
#include <vector>

#include "base/error.h"

namespace norv::platform {

// The id of the running process, for names that must not clash with another process's.
[[nodiscard]] unsigned long currentProcessId();

// Full path of the system's command interpreter (Windows: <system directory>\cmd.exe).
[[nodiscard]] Result<std::string> commandInterpreterPath();

// Runs a batch script with the command interpreter, without waiting for it (Windows). The interpreter
// gets a console of its own that has no window, so that `timeout` in the script really waits, and none
// of the caller's handles; its current directory is the system directory, so it neither holds the
// caller's folder nor looks there for the programs it starts; and it switches its console to UTF-8
// before it reads the script, which it decodes in the console's code page. Error:
// "exec: "<interpreter>": <system description>".
[[nodiscard]] Status startBatchScript(const std::string& scriptPath);

// An existing file's full path as a batch script should spell it, so that it arrives intact whatever
// code page the interpreter decodes the script in (Windows' own reads it in the console's, which
// startBatchScript sets to UTF-8; others, such as Wine's, in the system's OEM code page): every folder
// whose name is not ASCII is written by the short (8.3) alias the volume keeps for it. The file's own
// name is kept, as a move to that path must give the file its real name; a folder without an alias
// stays as it is. Elsewhere, and for a path that is ASCII already: the path unchanged.
[[nodiscard]] std::string batchScriptPath(const std::string& path);

}  // namespace norv::platform
