// Program resolution: a program name as a user types it at a prompt (a bare name, a name
// with an extension, or a path) becomes the program to start and the arguments that go in
// front of the request's own. `PATH` and `PATHEXT` are read at every call; nothing is
// cached, so a change of this process's environment affects the next spawn.
//
// The rules are the Windows prompt's: directories before extensions, batch files through
// the command interpreter, PowerShell scripts through PowerShell. They run under either
// path style: Windows (";"-separated `PATH` with quoted stretches, "\" joins, a default
// `PATHEXT`) or POSIX (":"-separated `PATH`, "/" joins, no `PATHEXT` unless set). Either
// style can be exercised on any platform; `kNativePathStyle` is the one this build uses.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyr::term {

enum class PathStyle { Windows, Posix };

#if defined(_WIN32)
inline constexpr PathStyle kNativePathStyle = PathStyle::Windows;
#else
inline constexpr PathStyle kNativePathStyle = PathStyle::Posix;
#endif

// The outcome of the search.
struct ProgramKind {
  enum class Tag { Direct, Batch, PowerShell, NotFound };
  Tag tag = Tag::NotFound;
  std::string path;  // empty for NotFound

  static ProgramKind direct(std::string path) { return {Tag::Direct, std::move(path)}; }
  static ProgramKind batch(std::string path) { return {Tag::Batch, std::move(path)}; }
  static ProgramKind powershell(std::string path) { return {Tag::PowerShell, std::move(path)}; }
  static ProgramKind not_found() { return {Tag::NotFound, {}}; }
  bool operator==(const ProgramKind&) const = default;
};

struct ResolvedProgram {
  std::string program;
  std::vector<std::string> prefix_args;  // empty unless `program` is an interpreter
  bool operator==(const ResolvedProgram&) const = default;
};

// The interpreters scripts run through, and their leading arguments.
inline constexpr std::string_view kBatchInterpreter = "cmd.exe";
inline constexpr std::string_view kPowerShellInterpreter = "powershell.exe";

// The program, its prefix arguments and their outcome kind.
ResolvedProgram resolve_program(std::string_view program);
// As above, under an explicit style and environment values (none = unset).
ResolvedProgram resolve_program_with(std::string_view program, PathStyle style,
                                     const std::optional<std::string>& path,
                                     const std::optional<std::string>& pathext);
// The outcome kind `resolve_program` maps from, for callers that must refuse a kind.
ProgramKind find_program(std::string_view program, const std::vector<std::string>& dirs,
                         const std::vector<std::string>& exts, PathStyle style = kNativePathStyle);
ResolvedProgram to_resolved(std::string_view program, const ProgramKind& kind);

// The directories of this process's `PATH` and the extensions of its `PATHEXT`.
std::vector<std::string> path_dirs();
std::vector<std::string> pathext_list();

// The list rules behind those two, as pure functions. A `PATH` that is not set gives no
// directory; every entry is kept, even an empty one (which stands for the working
// directory). A `PATHEXT` that is not set (or, under Windows, not valid UTF-8) gives the
// style's default: ".COM;.EXE;.BAT;.CMD" under Windows, nothing under POSIX.
std::vector<std::string> split_path_list(std::string_view value, PathStyle style);
std::vector<std::string> parse_pathext(const std::optional<std::string>& value, PathStyle style);

// The text after the last "\" or "/"; the whole text without either.
std::string_view file_name_part(std::string_view program);
// The text before the last "\" or "/"; none without either.
std::optional<std::string_view> dir_part(std::string_view program);
// The ASCII-lower-cased text after the last "." of the file name part; none when there is
// no dot or the last dot is the name's first character. May be empty ("foo.").
std::optional<std::string> extension_part(std::string_view program);
// "cmd" and "bat" are batch files, "ps1" PowerShell scripts, anything else direct.
ProgramKind classify_extension(std::string path, std::string_view lower_extension);
// One separator between directory and name unless the directory is empty, already ends
// in one, or (Windows) is a drive alone such as "C:".
std::string join_path(std::string_view dir, std::string_view name, PathStyle style);

}  // namespace vyr::term
