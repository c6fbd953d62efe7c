// The Windows backend's pure rules, checked here for the backend to come.
#include "platform/win32_rules.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vyr::platform::win32 {
namespace {

using Strings = std::vector<std::string>;

// The C run time's splitting of a command line into arguments, written from its rules and
// independent of the quoting under test: 2n backslashes before a quote give n and the quote
// toggles quoting; 2n+1 give n and a literal quote; other backslashes are literal; blanks
// and tabs outside quotes separate.
Strings crt_split(std::string_view line) {
  Strings args;
  std::string current;
  // Tells an empty argument from no argument: a pair of quotes adds no character but still sets
  // this, so "" comes out as one empty element.
  bool in_arg = false;
  bool quoted = false;
  for (std::size_t i = 0; i < line.size();) {
    char c = line[i];
    if (c == '\\') {
      std::size_t run = 0;
      while (i < line.size() && line[i] == '\\') ++run, ++i;
      // Three backslashes and a quote give one backslash and a literal quote, and the quote is
      // consumed here. Two and a quote give one backslash and leave the quote at `i`, where the
      // next round toggles quoting.
      if (i < line.size() && line[i] == '"') {
        current.append(run / 2, '\\');
        if (run % 2 == 1) {
          current.push_back('"');
          ++i;
        }
      } else {
        current.append(run, '\\');
      }
      in_arg = true;
      // `i` already stands past the run, so the step at the end of the loop must be skipped.
      continue;
    }
    if (c == '"') {
      quoted = !quoted;
      in_arg = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      // A run of blanks adds nothing after the first, because `in_arg` is false by then.
      if (in_arg) args.push_back(std::move(current));
      // A moved-from string has no promised content, so it is cleared before the next argument.
      current.clear();
      in_arg = false;
    } else {
      current.push_back(c);
      in_arg = true;
    }
    ++i;
  }
  // The last argument has no blank after it to push it.
  if (in_arg) args.push_back(std::move(current));
  return args;
}

TEST(CommandLine, QuotesEachElementAsTheRunTimeSplitsIt) {
  struct Case {
    std::string arg;
    std::string quoted;
  };
  // Quotes appear only for an empty element or one with white space or a quote in it. Backslashes
  // are doubled just before a quote: the one that ends "C:\my dir\" becomes two so that the
  // closing quote still closes, and the one in a\"b becomes three, two for itself and one for the
  // quote. Elsewhere they stay single, even inside quotes.
  const Case cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"a\"b", "\"a\\\"b\""},
      {"C:\\path\\", "C:\\path\\"},  // no quotes needed, backslashes stay
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"a\\\\b c", "\"a\\\\b c\""},
      {"tab\there", "\"tab\there\""},
      {"v\vt", "\"v\vt\""},
      {"new\nline", "\"new\nline\""},
      {"\\\\server\\share", "\\\\server\\share"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_arg(c.arg), c.quoted) << c.arg;
  }
}

TEST(CommandLine, WholeLineSplitsBackIntoTheSameElements) {
  // Picks the elements that are easiest to lose or join: an empty one, a lone tab, double blanks,
  // and backslashes at the end or before a quote.
  const Strings args = {"",           "a b",         "x\"y",
                        "end\\",      "end space\\", "\\\"",
                        "\\\\\"\\\\", "two  blanks", "C:\\Program Files\\x",
                        "\t"};
  std::string line = command_line("C:\\Program Files\\tool.exe", args);
  Strings expected = {"C:\\Program Files\\tool.exe"};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(crt_split(line), expected) << line;
  // The round trip would also accept needless quotes, so this pins the exact text for plain
  // elements.
  EXPECT_EQ(command_line("cmd.exe", {"/d", "/c", "x.bat"}), "cmd.exe /d /c x.bat");
}

TEST(Environment, NamesCompareWithoutCaseAndKeepTheLastCase) {
  Environment env;
  env.set("Path", "1");
  env.set("TEMP", "t");
  env.set("PATH", "2");
  ASSERT_EQ(env.entries().size(), 2u);
  // The second set replaces the value and the spelling in place, so the entry keeps its first
  // position ahead of TEMP.
  EXPECT_EQ(env.entries()[0], (std::pair<std::string, std::string>{"PATH", "2"}));
  EXPECT_EQ(env.get("path").value_or(""), "2");
  // A longer name that merely starts with a known one does not match.
  EXPECT_FALSE(env.get("PATHX"));
}

TEST(Environment, NamesFoldEveryLetterNotOnlyAscii) {
  struct Case {
    const char* first;
    const char* second;
    bool same;
  };
  // Names are given as UTF-8 bytes. The Kelvin sign's literal is split because a hex escape takes
  // in every hex digit that follows, and the "E" of "EY" is one.
  const Case cases[] = {
      {"\xC3\x84RGER", "\xC3\xA4rger", true},                          // Ä and ä
      {"\xD0\x94\xD0\x9E\xD0\x9C", "\xD0\xB4\xD0\xBE\xD0\xBC", true},  // Cyrillic ДОМ and дом
      {"\xCE\xA3OFT", "\xCF\x83oft", true},  // Greek capital and small sigma
      {"\xE2\x84\xAA"
       "EY",
       "key", true},                     // the Kelvin sign folds to k
      {"\xC3\x84RGER", "ARGER", false},  // no stripping of accents
  };
  for (const auto& c : cases) {
    Environment env;
    env.set(c.first, "1");
    env.set(c.second, "2");
    EXPECT_EQ(env.entries().size(), c.same ? 1u : 2u) << c.first << " / " << c.second;
    // Looked up by the first spelling: when the names match, the second set has overwritten the
    // value with "2"; otherwise the first entry still holds "1".
    EXPECT_EQ(env.get(c.first).value_or(""), c.same ? "2" : "1");
    if (c.same) {
      EXPECT_EQ(env.entries()[0].first, c.second);
    }
  }
}

// A fixed expansion handed to the merge, so the results don't depend on the machine's own
// variables. The replacements hold no variable names, so searching again from the start comes to
// an end.
std::string expand(std::string_view text) {
  std::string out(text);
  for (auto [from, to] :
       {std::pair{"%SystemRoot%", "C:\\Windows"}, std::pair{"%USERPROFILE%", "C:\\Users\\me"}}) {
    for (auto at = out.find(from); at != std::string::npos; at = out.find(from)) {
      out.replace(at, std::string_view(from).size(), to);
    }
  }
  return out;
}

TEST(Environment, RegistryMergeOverTheProcessEnvironment) {
  using T = RegistryType;
  const std::vector<std::pair<std::string, std::string>> process = {
      {"Path", "C:\\broker"}, {"USERNAME", "me"}, {"TEMP", "C:\\t"}};
  const std::vector<RegistryValue> machine = {
      {"PATH", T::ExpandString, "%SystemRoot%\\system32"},
      {"UserName", T::String, "SYSTEM"},  // never taken from the machine key
      {"TEMP", T::Other, "binary"},       // not text: skipped
      {"ComSpec", T::String, "C:\\Windows\\cmd.exe"},
  };
  const std::vector<RegistryValue> user = {
      {"Path", T::String, "C:\\user\\bin"},
      {"TEMP", T::ExpandString, "%USERPROFILE%\\tmp"},
  };
  struct Case {
    std::string name;
    // None stands for a key that could not be opened, and the merge then goes on without it.
    std::optional<std::vector<RegistryValue>> machine;
    std::optional<std::vector<RegistryValue>> user;
    std::vector<std::pair<std::string, std::string>> entries;
  };
  const Case cases[] = {
      {"both keys",
       machine,
       user,
       {{"Path", "C:\\Windows\\system32;C:\\user\\bin"},
        {"USERNAME", "me"},
        {"TEMP", "C:\\Users\\me\\tmp"},
        {"ComSpec", "C:\\Windows\\cmd.exe"}}},
      {"no keys open", std::nullopt, std::nullopt, process},
      {"user path appends to the broker's when the machine has none",
       std::nullopt,
       user,
       {{"Path", "C:\\broker;C:\\user\\bin"}, {"USERNAME", "me"}, {"TEMP", "C:\\Users\\me\\tmp"}}},
  };
  for (const auto& c : cases) {
    // Entries are compared as a list, so order counts too: known names keep their place and new
    // ones such as ComSpec go to the end.
    EXPECT_EQ(merge_environment(process, c.machine, c.user, expand).entries(), c.entries) << c.name;
  }
  // With no path at all, the user's is set unchanged.
  auto env = merge_environment({}, std::nullopt, user, expand);
  // Nothing stands before the user's path here, so no leading ";" may appear.
  EXPECT_EQ(env.get("PATH").value_or(""), "C:\\user\\bin");
}

TEST(ProgramLookup, FindsOnTheCommandsPath) {
  struct Case {
    std::string name;
    std::string program;
    std::vector<std::pair<std::string, std::string>> env;
    std::set<std::string> files;
    std::string started;
  };
  // Directories are the outer loop and names the inner one: git.EXE in C:\a beats git.COM in C:\b
  // although .COM comes first in PATHEXT. When nothing matches, the program comes back as it was
  // given. With no PATH, even a listed "git.EXE" is not picked up.
  const Case cases[] = {
      {"interpreter on PATH",
       "cmd.exe",
       {{"Path", "C:\\Windows\\System32;C:\\other"}},
       {"C:\\Windows\\System32\\cmd.exe"},
       "C:\\Windows\\System32\\cmd.exe"},
      {"nowhere: unchanged", "powershell.exe", {{"PATH", "C:\\a"}}, {}, "powershell.exe"},
      {"default extension .EXE",
       "git",
       {{"PATH", "C:\\bin"}},
       {"C:\\bin\\git.EXE"},
       "C:\\bin\\git.EXE"},
      {"directory before extension",
       "git",
       {{"PATH", "C:\\a;C:\\b"}, {"PATHEXT", ".COM;.EXE"}},
       {"C:\\a\\git.EXE", "C:\\b\\git.COM"},
       "C:\\a\\git.EXE"},
      {"name unchanged before extensions",
       "run",
       {{"PATH", "C:\\a"}},
       {"C:\\a\\run", "C:\\a\\run.EXE"},
       "C:\\a\\run"},
      {"a path is tried in place only",
       "C:\\t\\tool",
       {{"PATH", "C:\\a"}},
       {"C:\\t\\tool.EXE", "C:\\a\\tool.EXE"},
       "C:\\t\\tool.EXE"},
      {"no PATH", "git", {}, {"git.EXE"}, "git"},
  };
  for (const auto& c : cases) {
    Environment env;
    for (const auto& [name, value] : c.env) env.set(name, value);
    // Files exist only in the case's set, compared by exact spelling, so the table also fixes the
    // case of the extension that is tried.
    auto is_file = [&](const std::string& path) { return c.files.contains(path); };
    EXPECT_EQ(find_on_path(c.program, env, is_file), c.started) << c.name;
  }
}

TEST(WorkingDirectory, CommandsOwnThenUserProfileThenNone) {
  Environment with_profile;
  // Set in mixed case, so the lookup has to ignore case here as well.
  with_profile.set("UserProfile", "C:\\Users\\me");
  EXPECT_EQ(working_directory("D:\\work", with_profile), "D:\\work");
  EXPECT_EQ(working_directory(std::nullopt, with_profile), "C:\\Users\\me");
  EXPECT_EQ(working_directory(std::nullopt, Environment{}), std::nullopt);
}

TEST(ConptyLibrary, ConptyOnlyWhenItHasAllThreeFunctions) {
  struct Case {
    std::string name;
    std::optional<std::set<std::string>> conpty_exports;  // none: does not load
    std::string_view chosen;
  };
  const Case cases[] = {
      {"complete",
       std::set<std::string>{"CreatePseudoConsole", "ResizePseudoConsole", "ClosePseudoConsole"},
       "conpty.dll"},
      {"missing resize", std::set<std::string>{"CreatePseudoConsole", "ClosePseudoConsole"},
       "kernel32.dll"},
      {"does not load", std::nullopt, "kernel32.dll"},
  };
  for (const auto& c : cases) {
    // Records each library the choice tries to load. Only conpty.dll may be asked for, since
    // kernel32.dll is the fallback and is named without a probe.
    std::vector<std::string> asked;
    LibraryLoader load = [&](std::string_view library) -> std::optional<SymbolProbe> {
      asked.emplace_back(library);
      if (library != "conpty.dll" || !c.conpty_exports) return std::nullopt;
      // The set holds strings and has no lookup by view, hence the copy of the symbol name.
      return
          [&](std::string_view symbol) { return c.conpty_exports->contains(std::string(symbol)); };
    };
    EXPECT_EQ(choose_conpty_library(load), c.chosen) << c.name;
    EXPECT_EQ(asked, Strings{"conpty.dll"}) << c.name;
  }
}

}  // namespace
}  // namespace vyr::platform::win32
