#pragma once
// Command lines for CreateProcessW, exposed for their tests.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace norv::platform {

// One argument quoted so that the standard argument parser of the C runtime (and CommandLineToArgvW)
// gives it back unchanged: left as it is when it holds no blank or quote and is not empty; otherwise
// in double quotes, with quotes escaped and the backslashes before a quote or the end doubled.
[[nodiscard]] std::wstring quoteArgument(std::wstring_view arg);

// The program followed by its arguments, each quoted, separated by single spaces.
[[nodiscard]] std::wstring buildCommandLine(const std::wstring& program, const std::vector<std::wstring>& args);

// The interpreter's command line for startBatchScript: the code page switched to UTF-8 (quietly, and
// the script runs even if the switch fails), then the script by its quoted path. The interpreter keeps
// the quotes because the text after /C does not begin with one; a Windows path holds no quote.
[[nodiscard]] std::wstring batchCommandLine(const std::wstring& interpreter, const std::wstring& script);

// Starts the program (a full path: nothing is searched) with the command line, the creation flags
// and the current directory (null: the caller's), inheriting no handles, without waiting for it.
// Error: "exec: "<program>": <system description>".
[[nodiscard]] Status startProcess(const std::string& program, std::wstring commandLine, unsigned long flags,
                                  const wchar_t* currentDirectory);

}  // namespace norv::platform
