/*
 * Checks how the VYR_BUDGET variables become a switch, three numbers and a command line. Each test
 * builds a map for the environment, wraps it with lookup() and passes that to the function under
 * test, so the process's real environment is neither read nor changed.
 */
#include "budget/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/host_facts.h"

namespace vyr::budget {
namespace {

using Env = std::map<std::string, std::string>;

// The closure owns its map, so the result stays usable after the caller's map is gone. A missing
// name gives nullopt, a name set to nothing gives an empty string.
EnvLookup lookup(Env env) {
  return [env = std::move(env)](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

TEST(BudgetSwitch, OnlyTheExactTextOneRuns) {
  struct Case {
    std::optional<std::string> value;
    bool enabled;
  };
  const Case cases[] = {
      {"1", true},   {std::nullopt, false}, {"", false},   {"true", false},
      {" 1", false}, {"1 ", false},         {"01", false}, {"+1", false},
  };
  for (const auto& c : cases) {
    Env env;
    // The unset case leaves the name out of the map; storing "" would test a different row.
    if (c.value) env["VYR_BUDGET"] = *c.value;
    EXPECT_EQ(budget_enabled(lookup(env)), c.enabled)
        << "VYR_BUDGET=" << c.value.value_or("<unset>");
  }
}

TEST(BudgetSettings, NumbersParseOrFallBackToTheirDefaults) {
  struct Case {
    Env env;
    std::size_t seats;
    std::uint64_t settle_ms;
    std::uint64_t idle_ms;
  };
  // A number is one optional plus sign and then decimal digits, with nothing around them. Zero is
  // a value, not a request for the default. 2^64 - 1 is accepted, while 2^64 overflows and falls
  // back. Each variable falls back by itself, so valid settle and idle times hold beside a default
  // seat count.
  const Case cases[] = {
      {{}, 5, 3000, 5000},
      {{{"VYR_BUDGET_N", "+3"}}, 3, 3000, 5000},
      {{{"VYR_BUDGET_N", "007"}}, 7, 3000, 5000},
      {{{"VYR_BUDGET_N", "0"}}, 0, 3000, 5000},
      {{{"VYR_BUDGET_N", " 3"}}, 5, 3000, 5000},
      {{{"VYR_BUDGET_N", "3 "}}, 5, 3000, 5000},
      {{{"VYR_BUDGET_N", "-3"}}, 5, 3000, 5000},
      {{{"VYR_BUDGET_N", ""}}, 5, 3000, 5000},
      {{{"VYR_BUDGET_N", "+"}}, 5, 3000, 5000},
      {{{"VYR_BUDGET_N", "++3"}}, 5, 3000, 5000},
      {{{"VYR_BUDGET_N", "3x"}}, 5, 3000, 5000},
      {{{"VYR_BUDGET_N", "0x10"}}, 5, 3000, 5000},
      {{{"VYR_BUDGET_N", "18446744073709551616"}}, 5, 3000, 5000},
      {{{"VYR_BUDGET_SETTLE_MS", "250"}, {"VYR_BUDGET_IDLE_MS", "+2500"}}, 5, 250, 2500},
      {{{"VYR_BUDGET_SETTLE_MS", "18446744073709551615"}}, 5, 18446744073709551615u, 5000},
      {{{"VYR_BUDGET_SETTLE_MS", "18446744073709551616"}}, 5, 3000, 5000},
      {{{"VYR_BUDGET_IDLE_MS", "1.5"}}, 5, 3000, 5000},
  };
  for (const auto& c : cases) {
    auto settings = read_settings(lookup(c.env));
    std::string shown;
    for (const auto& [k, v] : c.env) shown += k + "='" + v + "' ";
    EXPECT_EQ(settings.seats, c.seats) << shown;
    EXPECT_EQ(settings.settle_ms, c.settle_ms) << shown;
    EXPECT_EQ(settings.idle_ms, c.idle_ms) << shown;
  }
}

TEST(BudgetSettings, CommandIsTheProgramAndItsWhitespaceSeparatedArguments) {
  // The default program is this platform's command interpreter ("cmd" on Windows).
  const std::string shell(platform::kCommandInterpreter);
  struct Case {
    Env env;
    std::string program;
    std::vector<std::string> args;
  };
  // The program is taken verbatim, spaces included; the arguments are split, and runs of
  // whitespace or blanks at the ends give no empty argument. Splitting has to go by whole UTF-8
  // characters: byte 0x80 is part of the ideographic space but also ends the emoji that must stay
  // whole. The literal with "b" and "c" is in pieces because a hex escape would otherwise swallow
  // those letters as further digits.
  const Case cases[] = {
      {{}, shell, {}},
      {{{"VYR_BUDGET_PROGRAM", "bash"}}, "bash", {}},
      {{{"VYR_BUDGET_PROGRAM", " odd name "}}, " odd name ", {}},
      {{{"VYR_BUDGET_ARGS", "/k   echo hi"}}, shell, {"/k", "echo", "hi"}},
      {{{"VYR_BUDGET_ARGS", "   "}}, shell, {}},
      {{{"VYR_BUDGET_ARGS", ""}}, shell, {}},
      {{{"VYR_BUDGET_ARGS", "\t-i\n\r-s\v"}}, shell, {"-i", "-s"}},
      // no-break space, ideographic space and line separator split too
      {{{"VYR_BUDGET_ARGS",
         "a\xC2\xA0"
         "b\xE3\x80\x80"
         "c\xE2\x80\xA8"}},
       shell,
       {"a", "b", "c"}},
      // other non-ASCII text stays whole
      {{{"VYR_BUDGET_ARGS", "h\xC3\xA9llo w\xF0\x9F\x98\x80rld"}},
       shell,
       {"h\xC3\xA9llo", "w\xF0\x9F\x98\x80rld"}},
  };
  for (const auto& c : cases) {
    auto command = budget_command(lookup(c.env));
    EXPECT_EQ(command.program, c.program);
    EXPECT_EQ(command.args, c.args);
  }
}

}  // namespace
}  // namespace vyr::budget
