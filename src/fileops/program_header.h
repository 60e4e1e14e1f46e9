#pragma once
// What a file's first bytes say about the program it is: which system and processor run it. The
// updater refuses to put a build this system cannot start in its own place, and the release tool
// names (and holds to) the players a repository's updater serves: both judge a file by
// classifyProgram, so that a build one of them takes is never one the other refuses.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/fs.h"

namespace norv::fileops {

// The systems an updater is built for.
enum class UpdaterPlatform { windowsX64, linuxX64 };

// The platform this build is for.
[[nodiscard]] UpdaterPlatform thisPlatform();

// "Windows x64", "Linux x86-64": as the updater names its own system.
[[nodiscard]] std::string platformName(UpdaterPlatform platform);

struct ProgramKind {
  // The platform whose updater could run this file as its own build: a Windows program (PE32+,
  // AMD64, an executable image and no DLL) or a Linux program (64-bit little-endian ELF for
  // x86-64, an executable or position-independent one, for System V or Linux). Nothing for
  // anything else, however close (an x32 ELF, a FreeBSD one, a PE32 with an AMD64 machine field, an
  // object file or a library).
  std::optional<UpdaterPlatform> platform;
  // Which system and processor, for people: "Windows x86-64", "Linux ARM64", "Linux x32", "FreeBSD
  // x86-64"; "" when the file is no program of a system (a script, text, an MS-DOS program).
  std::string system;
  // The whole judgement as a phrase: "a Windows x86-64 program (PE)", "a Linux ARM64 program (ELF)",
  // "a Windows x86-64 DLL (PE), no program", "a script", "no program (no header of one)".
  std::string description;
};

// Enough for the DOS stub and the PE header, which follows it in every linker's output.
inline constexpr std::size_t kProgramHeaderBytes = 4096;

[[nodiscard]] ProgramKind classifyProgram(std::span<const std::uint8_t> header);

// The file's first kProgramHeaderBytes bytes (fewer when it is shorter).
[[nodiscard]] Result<std::vector<std::uint8_t>> readProgramHeader(platform::FileSystem& fs, const std::string& path);

}  // namespace norv::fileops
