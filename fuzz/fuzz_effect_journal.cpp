// The effect journal's file as a crash (or a stranger) left it, read back at open. Open
// never crashes; a key it holds done has a whole DONE line in the file, and every whole
// DONE line of two decimal numbers makes its key done; a torn last line is cut off and
// nothing else is touched; a record appended after open reads back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.h"
#include "broker/effect.h"
#include "check.h"
#include "scratch_file.h"

namespace {

using vyr::broker::EffectKey;
using vyr::fuzz::check;

// Words are split at any Unicode White_Space character, as the journal splits them.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size()) {
      const std::size_t space = vyr::leading_white_space(line.substr(i));
      if (space == 0) break;
      i += space;
    }
    const std::size_t start = i;
    while (i < line.size() && vyr::leading_white_space(line.substr(i)) == 0) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// A decimal number as the text of `value`: digits only, leading zeros allowed.
bool names_number(std::string_view word, std::uint64_t value) {
  if (word.empty()) return false;
  for (char c : word) {
    if (c < '0' || c > '9') return false;
  }
  while (word.size() > 1 && word.front() == '0') word.remove_prefix(1);
  return word == std::to_string(value);
}

std::optional<std::uint64_t> number_of(std::string_view word) {
  if (word.empty() || word.size() > 25) return std::nullopt;
  unsigned __int128 value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > UINT64_MAX) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

// The whole lines of the content: each one ended by a line end.
std::vector<std::string_view> whole_lines(std::string_view content) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = content.find('\n', start)) != std::string_view::npos;
       start = end + 1) {
    lines.push_back(content.substr(start, end - start));
  }
  return lines;
}

bool has_done_line(const std::vector<std::string_view>& lines, EffectKey key) {
  for (std::string_view line : lines) {
    auto words = words_of(line);
    if (words.size() >= 3 && words[0] == "DONE" && names_number(words[1], key.scope) &&
        names_number(words[2], key.op_id)) {
      return true;
    }
  }
  return false;
}

void check_open(std::string_view content) {
  const std::filesystem::path path = vyr::fuzz::scratch().path() / "effects" / "journal";
  std::filesystem::create_directories(path.parent_path());
  vyr::fuzz::write_file(path, content);

  auto replay = vyr::broker::replay_journal(content);
  auto journal = vyr::broker::EffectJournal::open(path);
  check(journal.has_value() == replay.has_value(), "open reads the file as replay does");
  if (!journal) {
    check(!journal.error().message.empty(), "a refused journal says why");
    check(vyr::fuzz::read_file(path) == content, "a refused journal is left as it was");
    return;
  }

  const auto lines = whole_lines(content);
  const std::size_t whole =
      content.rfind('\n') == std::string_view::npos ? 0 : content.rfind('\n') + 1;
  check(replay->whole_length == whole, "whole lines end at the last line end");
  check(vyr::fuzz::read_file(path) == content.substr(0, whole), "only a torn last line is cut off");

  for (const EffectKey& key : replay->done) {
    check(has_done_line(lines, key), "a done key has a whole DONE line");
    check((*journal)->is_done(key), "the open journal holds it done");
    check(!replay->pending.contains(key), "done is never also pending");
  }
  for (std::string_view line : lines) {
    auto words = words_of(line);
    if (words.size() < 3 || (words[0] != "DONE" && words[0] != "PENDING")) continue;
    auto scope = number_of(words[1]);
    auto op_id = number_of(words[2]);
    if (!scope || !op_id) continue;
    const EffectKey key{*scope, *op_id};
    if (words[0] == "DONE") {
      check((*journal)->is_done(key), "a whole DONE line makes its key done");
    } else {
      check(replay->done.contains(key) || replay->pending.contains(key),
            "a whole PENDING line leaves its key pending or done");
    }
  }

  // A record written after the cut starts a line of its own: the key reads back done and
  // nothing read before is lost.
  const EffectKey next{424242, 7};
  const bool was_done = replay->done.contains(next);
  int runs = 0;
  auto outcome = (*journal)->run(next.scope, next.op_id, vyr::broker::EffectKind::NetSend, [&] {
    ++runs;
    return vyr::Status{};
  });
  check(outcome.has_value() && runs == (was_done ? 0 : 1), "a key runs once");
  journal->reset();
  const std::string after = vyr::fuzz::read_file(path);
  check(after.starts_with(content.substr(0, whole)), "records are only appended");
  auto reread = vyr::broker::replay_journal(after);
  check(reread.has_value() && reread->done.contains(next), "the run key reads back done");
  for (const EffectKey& key : replay->done) {
    check(reread->done.contains(key), "every done key stays done");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vyr::fuzz::scratch().clear();
  try {
    check_open(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "exception: %s\n", error.what());
    check(false, "no exception escapes opening the journal");
  }
  return 0;
}
