/*
 * Pure decisions behind starting a child in a pseudo console: strings, registry values and
 * callbacks go in, and a command line, an environment, a program path, a working directory and a
 * library name come out. Environment joins the parts: merge_environment builds one, and
 * find_on_path and working_directory read PATHEXT, PATH and USERPROFILE from it. The system is
 * reached only through the callbacks passed in, and no state is kept between calls.
 */
#include "platform/win32_rules.h"

#include <algorithm>
#include <array>

#include "base/unicode.h"
#include "base/text.h"

namespace vyr::platform::win32 {

namespace {

// Windows compares environment names without regard to the case of any letter, not only
// the ASCII ones.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return equal_case_folded(a, b);
}

bool needs_quotes(std::string_view arg) {
  return arg.empty() || arg.find_first_of(" \t\n\v\"") != std::string_view::npos;
}

bool is_drive_alone(std::string_view dir) {
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  return dir.size() == 2 && letter(dir[0]) && dir[1] == ':';
}

// A colon in second place counts too, so "C:tool" is tried in place and not looked up on PATH.
bool has_directory(std::string_view program) {
  return program.find_first_of("\\/") != std::string_view::npos ||
         (program.size() >= 2 && program[1] == ':');
}

}  // namespace

std::string quote_arg(std::string_view arg) {
  if (!needs_quotes(arg)) return std::string(arg);
  std::string out = "\"";
  // Length of the backslash run held back until the next character shows how to write it: one
  // backslash before a double quote becomes 1 * 2 + 1 = 3, before a letter it stays 1.
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows them; then each needs its own escape.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string command_line(std::string_view program, const std::vector<std::string>& args) {
  std::string line = quote_arg(program);
  for (const auto& arg : args) {
    line.push_back(' ');
    line += quote_arg(arg);
  }
  return line;
}

void Environment::set(std::string_view name, std::string_view value) {
  // Names are added nowhere else, so no two entries differ only in case and get can stop at its
  // first match.
  for (auto& [have, old] : entries_) {
    if (equal_ignoring_case(have, name)) {
      have.assign(name);
      old.assign(value);
      return;
    }
  }
  entries_.emplace_back(std::string(name), std::string(value));
}

// The view points into the stored entry, so copy it before the next set.
std::optional<std::string_view> Environment::get(std::string_view name) const {
  for (const auto& [have, value] : entries_) {
    if (equal_ignoring_case(have, name)) return value;
  }
  return std::nullopt;
}

Environment merge_environment(const std::vector<std::pair<std::string, std::string>>& process_env,
                              const std::optional<std::vector<RegistryValue>>& machine_key,
                              const std::optional<std::vector<RegistryValue>>& user_key,
                              const Expander& expand) {
  Environment env;
  for (const auto& [name, value] : process_env) env.set(name, value);
  // None marks a value that is not text; both loops below then skip it.
  auto text_of = [&](const RegistryValue& value) -> std::optional<std::string> {
    switch (value.type) {
      case RegistryType::String:
        return value.data;
      case RegistryType::ExpandString:
        return expand(value.data);
      case RegistryType::Other:
        break;
    }
    return std::nullopt;
  };
  if (machine_key) {
    for (const auto& value : *machine_key) {
      if (equal_ignoring_case(value.name, "username")) continue;
      if (auto text = text_of(value)) env.set(value.name, *text);
    }
  }
  if (user_key) {
    for (const auto& value : *user_key) {
      auto text = text_of(value);
      if (!text) continue;
      if (equal_ignoring_case(value.name, "path")) {
        // With C:\a present and C:\b in the user key the result is C:\a;C:\b. The joined text is a
        // new string, built before set overwrites the entry that `present` views.
        if (auto present = env.get("path")) text = std::string(*present) + ";" + *text;
      }
      env.set(value.name, *text);
    }
  }
  return env;
}

std::vector<std::string> split_path_list(std::string_view value) {
  // Starting with one entry makes an empty value give one empty entry; a;;b gives three. After an
  // unclosed quote, later semicolons are plain text.
  std::vector<std::string> entries(1);
  bool quoted = false;
  for (char c : value) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      entries.emplace_back();
    } else {
      entries.back().push_back(c);
    }
  }
  return entries;
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string joined(dir);
  // "C:" joined with "x" stays "C:x", relative to that drive's current directory; a separator
  // would make it the drive's root.
  if (!dir.empty() && dir.back() != '\\' && dir.back() != '/' && !is_drive_alone(dir)) {
    joined.push_back('\\');
  }
  joined.append(name);
  return joined;
}

std::string find_on_path(std::string_view program, const Environment& env,
                         const std::function<bool(const std::string&)>& is_file) {
  std::vector<std::string> exts;
  if (auto pathext = env.get("PATHEXT")) {
    for (auto& piece : split_path_list(*pathext)) {
      // An empty extension would only test the unchanged name again.
      if (!piece.empty()) exts.push_back(std::move(piece));
    }
  }
  if (exts.empty()) exts.push_back(".EXE");
  auto try_in = [&](const std::string& base) -> std::optional<std::string> {
    if (is_file(base)) return base;
    for (const auto& ext : exts) {
      if (is_file(base + ext)) return base + ext;
    }
    return std::nullopt;
  };
  if (has_directory(program)) return try_in(std::string(program)).value_or(std::string(program));
  if (auto path = env.get("PATH")) {
    // An empty entry joins to the bare name, so is_file is then asked about the program as given.
    for (const auto& dir : split_path_list(*path)) {
      if (auto found = try_in(join_path(dir, program))) return *found;
    }
  }
  return std::string(program);
}

std::optional<std::string> working_directory(const std::optional<std::string>& cwd,
                                             const Environment& env) {
  // A cwd that is set but empty is still returned as it is.
  if (cwd) return cwd;
  if (auto profile = env.get("USERPROFILE")) return std::string(*profile);
  return std::nullopt;
}

std::string_view choose_conpty_library(const LibraryLoader& load) {
  constexpr std::array<std::string_view, 3> kFunctions = {
      "CreatePseudoConsole", "ResizePseudoConsole", "ClosePseudoConsole"};
  if (auto probe = load(kConptyLibrary)) {
    // One missing function rejects the whole library, so the three are not mixed from two sources.
    // The fallback is returned without being probed.
    if (std::all_of(kFunctions.begin(), kFunctions.end(), *probe)) return kConptyLibrary;
  }
  return kKernelLibrary;
}

}  // namespace vyr::platform::win32
