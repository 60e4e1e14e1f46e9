#pragma once
// Command lines for CreateProcessW, exposed for their tests.
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace norv::platform
