// Program resolution: the text rules as tables, the search against real files.
#include "term/winprog.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scratch_dir.h"
#include "term_fixture.h"

namespace vyr::term {
namespace {

using vyr::testing::ScratchDir;
using Strings = std::vector<std::string>;
using Tag = ProgramKind::Tag;

}  // namespace

// Lets gtest print a readable value when a comparison fails. It finds PrintTo through the
// argument's namespace and would not look into an unnamed one, so the unnamed namespace is closed
// before these two functions and opened again after them.
void PrintTo(const ProgramKind& kind, std::ostream* out) {
  // Indexed by the tag's number, so the names must stay in the order of the enumerators.
  static constexpr const char* kTags[] = {"Direct", "Batch", "PowerShell", "NotFound"};
  *out << kTags[static_cast<int>(kind.tag)] << "(" << kind.path << ")";
}

void PrintTo(const ResolvedProgram& resolved, std::ostream* out) {
  *out << resolved.program;
  // Brackets show where each argument begins and ends, even when it is empty or has blanks.
  for (const auto& arg : resolved.prefix_args) *out << " [" << arg << "]";
}

namespace {

TEST(ProgramText, NameDirectoryAndExtensionParts) {
  struct Case {
    std::string program;
    std::string name;
    std::optional<std::string> dir;
    std::optional<std::string> ext;
  };
  // Both slashes separate, whatever the platform, and the last one decides. Only a dot in the name
  // counts, so "C:\my.tools\run" has no extension. A leading dot starts none either, while "foo."
  // has an empty one, which is not the same as none. Extensions come back in small letters.
  const Case cases[] = {
      {"build", "build", std::nullopt, std::nullopt},
      {"setup.PS1", "setup.PS1", std::nullopt, "ps1"},
      {"C:\\t\\run.BAT", "run.BAT", "C:\\t", "bat"},
      {"tools\\run", "run", "tools", std::nullopt},
      {"a/b\\c.Exe", "c.Exe", "a/b", "exe"},
      {"foo.", "foo.", std::nullopt, ""},
      {".profile", ".profile", std::nullopt, std::nullopt},
      {"C:\\my.tools\\run", "run", "C:\\my.tools", std::nullopt},
      {"x.tar.GZ", "x.tar.GZ", std::nullopt, "gz"},
      {"dir/", "", "dir", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_name_part(c.program), c.name) << c.program;
    auto dir = dir_part(c.program);
    // Turned into an owned string so that it can be compared with the table's optional.
    EXPECT_EQ(dir ? std::optional<std::string>(std::string(*dir)) : std::nullopt, c.dir)
        << c.program;
    EXPECT_EQ(extension_part(c.program), c.ext) << c.program;
  }
}

TEST(ProgramText, ExtensionClassification) {
  struct Case {
    std::string ext;
    Tag tag;
  };
  // Matching is exact and in small letters: "BAT" counts as direct here because `extension_part`
  // has already lowered what it returns. Unknown extensions are direct too.
  const Case cases[] = {{"cmd", Tag::Batch},  {"bat", Tag::Batch},  {"ps1", Tag::PowerShell},
                        {"exe", Tag::Direct}, {"", Tag::Direct},    {"BAT", Tag::Direct},
                        {"ps", Tag::Direct},  {"cmdx", Tag::Direct}};
  for (const auto& c : cases) {
    EXPECT_EQ(classify_extension("p", c.ext), (ProgramKind{c.tag, "p"})) << c.ext;
  }
}

TEST(PathLists, SplitByStyle) {
  struct Case {
    PathStyle style;
    std::string value;
    Strings dirs;
  };
  // Empty entries are kept, even the one after a trailing separator, and an empty value is one
  // empty entry. In the Windows style quotes are removed and a ";" between them does not split, so
  // C:\x;"C:\y;z" gives two entries, not three. The Posix style splits at ":" alone.
  const Case cases[] = {
      {PathStyle::Windows, "C:\\a;;C:\\b", {"C:\\a", "", "C:\\b"}},
      {PathStyle::Windows, "C:\\x;\"C:\\y;z\"", {"C:\\x", "C:\\y;z"}},
      {PathStyle::Windows, "C:\\x;", {"C:\\x", ""}},
      {PathStyle::Windows, "", {""}},
      {PathStyle::Windows, "C:\\Program\" \"Files;D:", {"C:\\Program Files", "D:"}},
      {PathStyle::Posix, "/usr/bin:/bin", {"/usr/bin", "/bin"}},
      {PathStyle::Posix, "/a::/b:", {"/a", "", "/b", ""}},
      {PathStyle::Posix, "", {""}},
      {PathStyle::Posix, "/x;y", {"/x;y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_path_list(c.value, c.style), c.dirs) << c.value;
}

TEST(PathLists, PathextByStyle) {
  struct Case {
    PathStyle style;
    std::optional<std::string> value;
    Strings exts;
  };
  const Strings defaults = {".COM", ".EXE", ".BAT", ".CMD"};
  // An unset value gives the defaults in the Windows style and nothing in the Posix style. A value
  // that is set but empty gives no extensions in place of the defaults. Entries are trimmed, empty
  // ones dropped and a missing dot added, so " .exe ; BAT;;" becomes .exe and .BAT. The separator
  // is ";" in both styles.
  const Case cases[] = {
      {PathStyle::Windows, std::nullopt, defaults},
      {PathStyle::Windows, std::string("\xff.EXE"), defaults},  // not valid Unicode
      {PathStyle::Windows, "", {}},
      {PathStyle::Windows, ";;", {}},
      {PathStyle::Windows, " .exe ; BAT;;", {".exe", ".BAT"}},
      {PathStyle::Windows, " exe ;.Bat", {".exe", ".Bat"}},
      {PathStyle::Windows, "\u3000.ps1\u00a0", {".ps1"}},  // Unicode white space trimmed
      {PathStyle::Posix, std::nullopt, {}},
      {PathStyle::Posix, ".sh;py", {".sh", ".py"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_pathext(c.value, c.style), c.exts) << c.value.value_or("(unset)");
  }
}

TEST(PathLists, JoinByStyle) {
  struct Case {
    PathStyle style;
    std::string dir;
    std::string joined;
  };
  // A separator is added unless the directory is empty or already ends in one. In the Windows
  // style "C:" also takes none, because "C:run" means the drive's current directory; "CD:" is not
  // a drive letter and gets one. The Posix style gives the colon no meaning.
  const Case cases[] = {
      {PathStyle::Windows, "C:\\tools", "C:\\tools\\run"},
      {PathStyle::Windows, "C:\\tools\\", "C:\\tools\\run"},
      {PathStyle::Windows, "C:/tools/", "C:/tools/run"},
      {PathStyle::Windows, "C:", "C:run"},
      {PathStyle::Windows, "", "run"},
      {PathStyle::Windows, "CD:", "CD:\\run"},
      {PathStyle::Posix, "/usr/bin", "/usr/bin/run"},
      {PathStyle::Posix, "/usr/bin/", "/usr/bin/run"},
      {PathStyle::Posix, "", "run"},
      {PathStyle::Posix, "C:", "C:/run"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_path(c.dir, "run", c.style), c.joined) << c.dir;
}

// Texts whose extension decides at once, with no search and whether or not a file exists.
TEST(ResolveProgram, ExtensionDecidesWithoutSearching) {
  struct Case {
    std::string program;
    ResolvedProgram resolved;
  };
  // Scripts are handed to their interpreter with the text exactly as given, capitals included. The
  // empty extension of "foo." counts as one, so that name is not searched for either.
  const Case cases[] = {
      {"setup.PS1", {"powershell.exe", {"-NoProfile", "-File", "setup.PS1"}}},
      {"C:\\t\\run.BAT", {"cmd.exe", {"/d", "/c", "C:\\t\\run.BAT"}}},
      {"x.cmd", {"cmd.exe", {"/d", "/c", "x.cmd"}}},
      {"app.exe", {"app.exe", {}}},
      {"foo.", {"foo.", {}}},
  };
  // The result must not depend on the style, so each case runs under both.
  for (PathStyle style : {PathStyle::Windows, PathStyle::Posix}) {
    for (const auto& c : cases) {
      EXPECT_EQ(resolve_program_with(c.program, style, "/nonexistent-vyr", std::nullopt),
                c.resolved)
          << c.program;
    }
  }
}

// Holds real files for the search. gtest builds a new fixture for each test, so the tests don't
// see each other's files.
class ProgramSearch : public ::testing::Test {
 protected:
  // Makes a file (or, with a trailing "/", a folder) under the scratch folder.
  std::string make(const std::string& relative) {
    auto path = root_.path() / relative;
    // `relative` must not be empty, since its last character is read.
    if (relative.back() == '/') {
      std::filesystem::create_directories(path);
    } else {
      std::filesystem::create_directories(path.parent_path());
      // The stream is a temporary and closes at the end of the statement, so the file is complete
      // when the path is returned.
      std::ofstream(path) << "x";
    }
    return path.string();
  }
  // Only builds the path; the folder exists once `make` has put something in it.
  std::string dir(const std::string& name) { return (root_.path() / name).string(); }
  ScratchDir root_;
};

TEST_F(ProgramSearch, FindsByDirectoryThenExtension) {
  const Strings pathext = {".COM", ".EXE", ".BAT", ".CMD"};
  make("a/build.BAT");  // this file system compares case
  make("b/build.EXE");
  make("c/build.COM");
  make("c/build.EXE");
  make("d/build.CMD");
  make("e/make");
  make("f/build.EXE/");  // a folder does not count
  make("g/run.CMD");
  // Stands beside run.CMD to show that extensions are tried before the exact name. This is the
  // reverse of `find_on_path` in the Windows rules, which takes the unchanged name first.
  make("g/run");
  struct Case {
    std::string name;
    std::string program;
    Strings dirs;
    Strings exts;
    ProgramKind kind;
  };
  // A directory is searched through all extensions before the next one is looked at, so build.BAT
  // in "a" wins over build.EXE in "b" though .EXE comes earlier in the list. A program given with
  // a directory is looked for there alone: "g/nope" is not found whatever `dirs` holds.
  const Case cases[] = {
      {"earlier directory's batch beats later binary",
       "build",
       {dir("a"), dir("b")},
       pathext,
       ProgramKind::batch(dir("a") + "/build.BAT")},
      {"extension order inside one directory",
       "build",
       {dir("c")},
       pathext,
       ProgramKind::direct(dir("c") + "/build.COM")},
      {"candidate keeps the case of the list entry",
       "build",
       {dir("d")},
       pathext,
       ProgramKind::batch(dir("d") + "/build.CMD")},
      {"a folder is not a file",
       "build",
       {dir("f"), dir("b")},
       pathext,
       ProgramKind::direct(dir("b") + "/build.EXE")},
      {"exact name after every extension",
       "make",
       {dir("a"), dir("e")},
       pathext,
       ProgramKind::direct(dir("e") + "/make")},
      {"own directory only, never PATH",
       dir("g") + "/run",
       {dir("c")},
       pathext,
       ProgramKind::batch(dir("g") + "/run.CMD")},
      {"own directory, exact file",
       dir("g") + "/run",
       {},
       {},
       ProgramKind::direct(dir("g") + "/run")},
      {"own directory, nothing there",
       dir("g") + "/nope",
       {dir("c")},
       pathext,
       ProgramKind::not_found()},
      {"no extension list: only exact names",
       "build",
       {dir("a"), dir("c")},
       {},
       ProgramKind::not_found()},
      {"no directories", "build", {}, pathext, ProgramKind::not_found()},
  };
  for (const auto& c : cases) {
    // The Posix style joins with "/", so the candidates are real paths on this file system.
    EXPECT_EQ(find_program(c.program, c.dirs, c.exts, PathStyle::Posix), c.kind) << c.name;
  }
  // Windows joins on real files: a directory that ends in "/" takes the name directly.
  EXPECT_EQ(find_program("build", {dir("a") + "/", dir("b") + "/"}, pathext, PathStyle::Windows),
            ProgramKind::batch(dir("a") + "/build.BAT"));
}

TEST_F(ProgramSearch, ResolvesFromThisProcesssEnvironment) {
  make("bin/vyr-tool.sh");
  make("bin/vyr-plain");
  make("bin/vyr-script.cmd");
  // Copied into a string because the calls to setenv below may change what getenv's pointer refers
  // to.
  std::optional<std::string> old_path =
      getenv("PATH") ? std::optional<std::string>(getenv("PATH")) : std::nullopt;
  ::setenv("PATH", ("/nonexistent-vyr:" + dir("bin")).c_str(), 1);
  ::setenv("PATHEXT", ".cmd", 1);
  // The first PATH entry does not exist and is passed over. The second holds vyr-script.cmd, and
  // its full path goes to cmd.exe.
  EXPECT_EQ(resolve_program("vyr-script"),
            (ResolvedProgram{"cmd.exe", {"/d", "/c", dir("bin") + "/vyr-script.cmd"}}));
  ::unsetenv("PATHEXT");
  EXPECT_EQ(resolve_program("vyr-plain"), (ResolvedProgram{dir("bin") + "/vyr-plain", {}}));
  // Only vyr-tool.sh is there, so the search finds nothing and the name comes back unchanged.
  EXPECT_EQ(resolve_program("vyr-tool"), (ResolvedProgram{"vyr-tool", {}}))
      << "no PATHEXT here: no extension is tried";
  // An empty entry stands for the working directory.
  ::setenv("PATH", "", 1);
  std::filesystem::path old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir("bin"));
  // The empty entry joins to the bare name, so the result is relative and holds only while the
  // working directory is this one.
  EXPECT_EQ(find_program("vyr-plain", path_dirs(), pathext_list()),
            ProgramKind::direct("vyr-plain"));
  std::filesystem::current_path(old_cwd);
  ::unsetenv("PATH");
  EXPECT_EQ(find_program("vyr-plain", path_dirs(), pathext_list()), ProgramKind::not_found());
  // An unset PATH gives no directories at all, unlike the empty one above, which gave one empty
  // entry.
  EXPECT_TRUE(path_dirs().empty());
  // PATH is unset at this point, so there is something to put back only if it was set before.
  if (old_path) ::setenv("PATH", old_path->c_str(), 1);
}

}  // namespace
}  // namespace vyr::term
