// The measurement's settings, read once from the environment at the start of a run.
//
// Every setting falls back to its default when it is absent, not valid Unicode or does not
// parse; a bad setting is never an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyr::budget {

// Looks a variable up: its value when set and valid Unicode, none otherwise.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
// The process environment.
EnvLookup process_env();

inline constexpr std::size_t kDefaultSeats = 5;
inline constexpr std::uint64_t kDefaultSettleMs = 3000;
inline constexpr std::uint64_t kDefaultIdleMs = 5000;

struct BudgetCommand {
  std::string program;
  std::vector<std::string> args;
};

struct Settings {
  std::size_t seats = kDefaultSeats;
  std::uint64_t settle_ms = kDefaultSettleMs;  // after the last spawn, before the first samples
  std::uint64_t idle_ms = kDefaultIdleMs;      // the window processor time is measured over
  BudgetCommand command;
};

// The run is opt-in: only the exact text "1" switches it on.
bool budget_enabled(const EnvLookup& env);

Settings read_settings(const EnvLookup& env);

// The program every seat runs (the platform's command interpreter by default) and its
// arguments.
BudgetCommand budget_command(const EnvLookup& env);

// Digits, optionally after one "+", no spaces, within `max`; none otherwise.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text, std::uint64_t max);

std::size_t env_usize_or(const EnvLookup& env, const char* name, std::size_t fallback);
std::uint64_t env_u64_or(const EnvLookup& env, const char* name, std::uint64_t fallback);

// Pieces of `text` between runs of Unicode white space; empty pieces are dropped.
std::vector<std::string> split_unicode_whitespace(std::string_view text);

}  // namespace vyr::budget
