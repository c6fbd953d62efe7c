/*
 * Builds the run's settings from environment variables, reached through an `EnvLookup` so that a
 * caller can supply other values than the process environment. The number readers share one strict
 * parser and turn a missing or rejected text into the caller's fallback. The program name is taken
 * as it is, while the argument text is cut at white space.
 */
#include "budget/settings.h"

#include <algorithm>
#include <limits>

#include "base/env.h"
#include "base/text.h"
#include "base/unicode.h"
#include "platform/host_facts.h"

namespace vyr::budget {

namespace {

constexpr const char* kEnabledVar = "VYR_BUDGET";
constexpr const char* kSeatsVar = "VYR_BUDGET_N";
constexpr const char* kSettleVar = "VYR_BUDGET_SETTLE_MS";
constexpr const char* kIdleVar = "VYR_BUDGET_IDLE_MS";
constexpr const char* kProgramVar = "VYR_BUDGET_PROGRAM";
constexpr const char* kArgsVar = "VYR_BUDGET_ARGS";

// Length of the UTF-8 sequence that starts with `lead`; 1 for a byte that starts none.
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

bool is_white_space(std::string_view character) {
  return trim_unicode(character).empty();
}

}  // namespace

EnvLookup process_env() {
  return [](const char* name) { return env_var(name); };
}

bool budget_enabled(const EnvLookup& env) {
  // Compares an optional with a text, so an unset variable is simply unequal; "1 " and "true"
  // leave the run off too.
  return env(kEnabledVar) == "1";
}

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text, std::uint64_t max) {
  auto value = parse_u64(text);
  if (!value || *value > max) return std::nullopt;
  return value;
}

std::size_t env_usize_or(const EnvLookup& env, const char* name, std::size_t fallback) {
  auto text = env(name);
  if (!text) return fallback;
  // The limit makes the cast below lossless where std::size_t is narrower than 64 bits.
  auto value = parse_unsigned_decimal(*text, std::numeric_limits<std::size_t>::max());
  return value ? static_cast<std::size_t>(*value) : fallback;
}

std::uint64_t env_u64_or(const EnvLookup& env, const char* name, std::uint64_t fallback) {
  auto text = env(name);
  if (!text) return fallback;
  return parse_unsigned_decimal(*text, std::numeric_limits<std::uint64_t>::max())
      .value_or(fallback);
}

// Splits at white space only and knows no quoting: `-c "a b"` becomes the three pieces `-c`, `"a`
// and `b"`.
std::vector<std::string> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string> pieces;
  std::string piece;
  while (!text.empty()) {
    // Capped at what is left, because a sequence cut short at the end would otherwise make
    // `remove_prefix` run past the text.
    auto length = std::min(sequence_length(static_cast<unsigned char>(text.front())), text.size());
    auto character = text.substr(0, length);
    if (is_white_space(character)) {
      if (!piece.empty()) pieces.push_back(std::move(piece));
      // A moved-from string has unspecified content, so it is emptied before the next piece is
      // collected.
      piece.clear();
    } else {
      piece.append(character);
    }
    text.remove_prefix(length);
  }
  // The last piece has no white space after it to push it in the loop.
  if (!piece.empty()) pieces.push_back(std::move(piece));
  return pieces;
}

BudgetCommand budget_command(const EnvLookup& env) {
  BudgetCommand command;
  // The default applies only when the lookup finds nothing; a variable set to the empty text gives
  // an empty program name.
  command.program = env(kProgramVar).value_or(std::string(platform::kCommandInterpreter));
  if (auto args = env(kArgsVar)) command.args = split_unicode_whitespace(*args);
  return command;
}

Settings read_settings(const EnvLookup& env) {
  return Settings{
      .seats = env_usize_or(env, kSeatsVar, kDefaultSeats),
      .settle_ms = env_u64_or(env, kSettleVar, kDefaultSettleMs),
      .idle_ms = env_u64_or(env, kIdleVar, kDefaultIdleMs),
      .command = budget_command(env),
  };
}

}  // namespace vyr::budget
