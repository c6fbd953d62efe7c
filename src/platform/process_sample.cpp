#include "platform/process_sample.h"

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "base/unicode.h"

namespace vyr::platform {

namespace {

// A decimal number and nothing else: one optional sign, then digits with an optional point
// and exponent. The number reader would also take "inf", "nan" and "nan(...)", which are
// not numbers here.
std::optional<double> parse_f64(std::string_view text) {
  std::string_view magnitude = text;
  if (magnitude.starts_with('+')) {
    magnitude.remove_prefix(1);
    text = magnitude;  // the number reader takes "-" but not "+"
  } else if (magnitude.starts_with('-')) {
    magnitude.remove_prefix(1);
  }
  const char lead = magnitude.empty() ? '\0' : magnitude.front();
  if (!((lead >= '0' && lead <= '9') || lead == '.')) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string powershell_sample_script(std::uint32_t pid) {
  return fmt::format(
      "$p = Get-Process -Id {} -ErrorAction Stop; Write-Output "
      "\"$($p.WorkingSet64)|$($p.HandleCount)|$($p.TotalProcessorTime.TotalSeconds)\"",
      pid);
}

std::optional<ProcessSample> parse_powershell_sample(std::string_view output) {
  // Bytes that are not UTF-8 never trim as white space and never parse as digits, so they
  // fail the parse exactly as their replacement characters would.
  auto pieces = split(trim_unicode(output), '|');
  if (pieces.size() < 3) return std::nullopt;
  auto working_set = parse_u64(pieces[0]);
  auto handles = parse_u64(pieces[1]);
  auto cpu = parse_f64(pieces[2]);
  if (!working_set || !handles || !cpu) return std::nullopt;
  return ProcessSample{*working_set, *handles, *cpu};
}

std::optional<ProcStat> parse_proc_stat(std::string_view text) {
  // "pid (comm) state ppid ..."; comm is whatever the program named itself, so the
  // last ")" is the only safe end of it.
  auto close = text.rfind(')');
  if (close == std::string_view::npos || text.find('(') > close) return std::nullopt;
  std::vector<std::string_view> fields;
  for (auto piece : split(text.substr(close + 1), ' ')) {
    if (!piece.empty()) fields.push_back(piece);
  }
  // After comm: state is field 3 of the line, utime 14 and stime 15.
  constexpr std::size_t kState = 0, kUser = 11, kSystem = 12;
  if (fields.size() <= kSystem || fields[kState].size() != 1) return std::nullopt;
  auto user = parse_u64(fields[kUser]);
  auto system = parse_u64(fields[kSystem]);
  if (!user || !system) return std::nullopt;
  return ProcStat{fields[kState][0], *user, *system};
}

std::optional<std::uint64_t> parse_statm_resident_pages(std::string_view text) {
  auto fields = split(trim_unicode(text), ' ');
  if (fields.size() < 2) return std::nullopt;
  return parse_u64(fields[1]);
}

}  // namespace vyr::platform
