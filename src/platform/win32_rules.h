// The rules of the Windows pseudo-console backend that are pure logic: how a command line
// is quoted, how a seat's base environment is merged from the registry, where a program is
// looked up, where the child runs and which library the pseudo-console functions come
// from. They hold no Windows calls, so they build and are tested on every platform; the
// Windows backend feeds them what it reads from the system.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vyr::platform::win32 {

// Pseudo-console creation flags: the resize quirk (bit 1) and Win32 input mode (bit 2);
// the cursor is not inherited (bit 0 clear).
inline constexpr std::uint32_t kPseudoConsoleFlags = 0x6;
inline constexpr std::uint32_t kExtendedStartupInfoPresent = 0x00080000;
inline constexpr std::uint32_t kCreateUnicodeEnvironment = 0x00000400;
inline constexpr std::uint32_t kProcessCreationFlags =
    kExtendedStartupInfoPresent | kCreateUnicodeEnvironment;
// The start-up record's "use the standard handles" flag; the handles themselves are set
// invalid so the child's standard streams are the pseudo console's.
inline constexpr std::uint32_t kStartfUseStdHandles = 0x100;

// One element of a command line as the C run time's splitter reads it back: quoted when
// empty or holding a blank, tab, newline, vertical tab or double quote; inside the quotes
// a double quote gets a backslash and a run of backslashes is doubled where a double quote
// or the closing quote follows it. Other elements are passed unchanged.
std::string quote_arg(std::string_view arg);
// The program then each argument, each quoted, separated by one blank.
std::string command_line(std::string_view program, const std::vector<std::string>& args);

// An environment whose names compare without regard to case (of every letter, by simple
// Unicode case folding): a later value replaces an earlier one whose name differs only in
// case, and the name takes the case it was last set with. Entries keep the order their
// names were first set in.
class Environment {
 public:
  void set(std::string_view name, std::string_view value);
  std::optional<std::string_view> get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

enum class RegistryType { String, ExpandString, Other };

struct RegistryValue {
  std::string name;
  RegistryType type = RegistryType::String;
  std::string data;
};

// Expands "%NAME%" references against the broker's own environment (the system's
// ExpandEnvironmentStrings on the real backend).
using Expander = std::function<std::string(std::string_view)>;

// A seat's base environment: the broker's environment; over it the machine key's values
// except "username"; over that the user key's values, where "path" is appended after a
// ";" to the path already present (set unchanged when none is). Expandable strings are
// expanded, values that are not text are skipped, a key that cannot be opened is none.
Environment merge_environment(const std::vector<std::pair<std::string, std::string>>& process_env,
                              const std::optional<std::vector<RegistryValue>>& machine_key,
                              const std::optional<std::vector<RegistryValue>>& user_key,
                              const Expander& expand);

// `PATH` split by the Windows list rule: ";" separates except inside a double-quoted
// stretch; the quotes only group and are dropped; empty entries are kept.
std::vector<std::string> split_path_list(std::string_view value);
// One "\" between directory and name unless the directory is empty, already ends with
// "\" or "/", or is a drive alone such as "C:".
std::string join_path(std::string_view dir, std::string_view name);

// Where a command's program is started from: looked up on `PATH` of its environment
// (every directory in order, within it the name unchanged then with each extension of its
// `PATHEXT`, ".EXE" when it has none); a name with a directory is tried in place only.
// The first that `is_file` accepts wins; when none does, the name unchanged.
std::string find_on_path(std::string_view program, const Environment& env,
                         const std::function<bool(const std::string&)>& is_file);

// The child's working directory: the command's own when set, else `USERPROFILE` of its
// environment, else none (the broker's own).
std::optional<std::string> working_directory(const std::optional<std::string>& cwd,
                                             const Environment& env);

// What a loader reports of one library: none when it does not load, else a test of
// whether it exports a symbol.
using SymbolProbe = std::function<bool(std::string_view symbol)>;
using LibraryLoader = std::function<std::optional<SymbolProbe>(std::string_view library)>;

inline constexpr std::string_view kConptyLibrary = "conpty.dll";
inline constexpr std::string_view kKernelLibrary = "kernel32.dll";

// "conpty.dll" when it loads and exports all three pseudo-console functions (create,
// resize, close), else "kernel32.dll".
std::string_view choose_conpty_library(const LibraryLoader& load);

}  // namespace vyr::platform::win32
