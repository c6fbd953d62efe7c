/*
 * Turns a typed program name into a command to launch. resolve_program reads the environment and
 * calls resolve_program_with, which splits the values into directories and extensions, lets
 * find_program probe the disk, and has to_resolved turn the resulting kind into a program and its
 * leading arguments. The name and list helpers work on text alone.
 */
#include "term/winprog.h"

#include <filesystem>
#include <system_error>

#include "base/env.h"
#include "base/text.h"
#include "base/unicode.h"
#include "platform/win32_rules.h"

namespace vyr::term {

namespace {

constexpr std::string_view kDefaultPathext = ".COM;.EXE;.BAT;.CMD";

// Links followed; a relative path is taken against this process's working directory.
bool is_existing_file(const std::string& path) {
  // The error_code overload returns false instead of throwing when the file's status cannot be
  // read, so one unreadable directory does not end the search.
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

std::vector<std::string> split_at(std::string_view value, char separator) {
  auto pieces = split(value, separator);
  return {pieces.begin(), pieces.end()};
}

}  // namespace

std::string_view file_name_part(std::string_view program) {
  // Both separators count under either style, so "a\b" splits under POSIX too.
  auto at = program.find_last_of("\\/");
  return at == std::string_view::npos ? program : program.substr(at + 1);
}

std::optional<std::string_view> dir_part(std::string_view program) {
  auto at = program.find_last_of("\\/");
  if (at == std::string_view::npos) return std::nullopt;
  return program.substr(0, at);
}

std::optional<std::string> extension_part(std::string_view program) {
  std::string_view name = file_name_part(program);
  auto dot = name.rfind('.');
  // "a.tar.gz" gives "gz", while ".profile" gives none and so goes through the full search in
  // find_program.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return ascii_lower(name.substr(dot + 1));
}

ProgramKind classify_extension(std::string path, std::string_view lower_extension) {
  // The comparison is exact: callers pass the extension lower-cased and without its dot, as
  // extension_part returns it.
  if (lower_extension == "cmd" || lower_extension == "bat")
    return ProgramKind::batch(std::move(path));
  if (lower_extension == "ps1") return ProgramKind::powershell(std::move(path));
  return ProgramKind::direct(std::move(path));
}

std::string join_path(std::string_view dir, std::string_view name, PathStyle style) {
  if (style == PathStyle::Windows) return platform::win32::join_path(dir, name);
  std::string joined(dir);
  // An empty directory gets no slash, so the result stays relative to the working directory
  // instead of pointing at the root.
  if (!dir.empty() && dir.back() != '/') joined.push_back('/');
  joined.append(name);
  return joined;
}

std::vector<std::string> split_path_list(std::string_view value, PathStyle style) {
  if (style == PathStyle::Windows) return platform::win32::split_path_list(value);
  return split_at(value, ':');
}

std::vector<std::string> parse_pathext(const std::optional<std::string>& value, PathStyle style) {
  std::string_view text;
  // A value that is set but empty passes this test and yields no extensions; the Windows default
  // does not step in.
  if (value && is_valid_utf8(*value)) {
    text = *value;
  } else if (style == PathStyle::Windows) {
    text = kDefaultPathext;
  } else {
    return {};
  }
  std::vector<std::string> exts;
  for (const auto& piece : split_at(text, ';')) {
    std::string_view trimmed = trim_unicode(piece);
    if (trimmed.empty()) continue;
    // ".EXE;;py" gives ".EXE" and ".py". Without the added dot, "tool" would be probed as
    // "toolpy".
    exts.push_back(trimmed.front() == '.' ? std::string(trimmed) : "." + std::string(trimmed));
  }
  return exts;
}

std::vector<std::string> path_dirs() {
  auto path = env_var_os("PATH");
  if (!path) return {};
  return split_path_list(*path, kNativePathStyle);
}

std::vector<std::string> pathext_list() {
  return parse_pathext(env_var_os("PATHEXT"), kNativePathStyle);
}

ProgramKind find_program(std::string_view program, const std::vector<std::string>& dirs,
                         const std::vector<std::string>& exts, PathStyle style) {
  // A name with an extension is judged by its text alone, without looking at the disk or `dirs`:
  // "missing.exe" comes back as Direct even if no such file exists.
  if (auto ext = extension_part(program)) return classify_extension(std::string(program), *ext);
  std::string_view name = file_name_part(program);
  std::optional<std::string_view> own_dir = dir_part(program);
  // A program typed with a directory is looked for there only, never in `dirs`.
  std::vector<std::string> search =
      own_dir ? std::vector<std::string>{std::string(*own_dir)} : dirs;

  // Directories before extensions: an earlier directory's script beats a later one's binary.
  for (const auto& dir : search) {
    for (const auto& ext : exts) {
      std::string candidate = join_path(dir, std::string(name) + ext, style);
      if (!is_existing_file(candidate)) continue;
      // Taken from the candidate to get it lower-cased and without its dot: ".BAT" becomes "bat",
      // which classify_extension recognises. The result is a string of its own, so moving
      // `candidate` next does not disturb it.
      auto found_ext = extension_part(file_name_part(candidate));
      return classify_extension(std::move(candidate), found_ext.value_or(""));
    }
  }
  // The name without an extension is tried only after all the extensions have failed, so "tool" in
  // the first directory loses to "tool.EXE" in the last.
  if (own_dir) {
    if (is_existing_file(std::string(program))) return ProgramKind::direct(std::string(program));
    return ProgramKind::not_found();
  }
  for (const auto& dir : dirs) {
    std::string candidate = join_path(dir, name, style);
    if (is_existing_file(candidate)) return ProgramKind::direct(std::move(candidate));
  }
  return ProgramKind::not_found();
}

ResolvedProgram to_resolved(std::string_view program, const ProgramKind& kind) {
  switch (kind.tag) {
    case ProgramKind::Tag::Direct:
      return {kind.path, {}};
    case ProgramKind::Tag::Batch:
      // "/c" has to come right before the path, since cmd.exe takes what follows it as the
      // command; "/d" skips AutoRun commands.
      return {std::string(kBatchInterpreter), {"/d", "/c", kind.path}};
    case ProgramKind::Tag::PowerShell:
      // "-File" comes last of the options because PowerShell passes everything after the script
      // path to the script.
      return {std::string(kPowerShellInterpreter), {"-NoProfile", "-File", kind.path}};
    case ProgramKind::Tag::NotFound:
      break;
  }
  // NotFound returns the name as typed, which looks just like a direct result; only the kind tells
  // them apart.
  return {std::string(program), {}};
}

ResolvedProgram resolve_program_with(std::string_view program, PathStyle style,
                                     const std::optional<std::string>& path,
                                     const std::optional<std::string>& pathext) {
  // An unset `PATH` leaves a bare name without an extension nowhere to be found, so it comes back
  // as typed.
  std::vector<std::string> dirs = path ? split_path_list(*path, style) : std::vector<std::string>{};
  return to_resolved(program, find_program(program, dirs, parse_pathext(pathext, style), style));
}

ResolvedProgram resolve_program(std::string_view program) {
  return resolve_program_with(program, kNativePathStyle, env_var_os("PATH"), env_var_os("PATHEXT"));
}

}  // namespace vyr::term
