/*
 * Keeps each keyed effect from running again once it has completed, with a text file as the memory
 * that outlasts the process. `open` replays that file into key sets and hands them to the journal
 * together with the open file. `run` then checks the sets, writes PENDING for a durable kind,
 * releases the lock for the effect, and takes it again to write DONE and move the key from pending
 * to done. `write_line` expects its caller to hold that lock, because it measures the file,
 * appends and may cut back as one step.
 */
#include "broker/effect.h"

#include <array>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/env.h"
#include "base/text.h"
#include "base/unicode.h"
#include "store/atomic.h"

namespace vyr::broker {

namespace {

constexpr std::string_view kPending = "PENDING";
constexpr std::string_view kDone = "DONE";

// Words are separated by any Unicode White_Space, not only ASCII blanks.
std::vector<std::string_view> split_words(std::string_view line, std::size_t max_words) {
  std::vector<std::string_view> words;
  while (!line.empty() && words.size() < max_words) {
    while (std::size_t n = leading_white_space(line)) line.remove_prefix(n);
    std::size_t length = 0;
    while (length < line.size() && leading_white_space(line.substr(length)) == 0) ++length;
    // The length is zero only when the line ended in blanks, so no empty word is returned.
    if (length > 0) words.push_back(line.substr(0, length));
    line.remove_prefix(length);
  }
  return words;
}

}  // namespace

std::string_view name(EffectKind kind) {
  // The order must match the enumerators of `EffectKind`, whose value is the index; a value past
  // the last one makes `at` throw.
  static constexpr std::array<std::string_view, 5> kNames = {"pty", "spool", "registry", "net-dial",
                                                             "net-send"};
  return kNames.at(static_cast<std::size_t>(kind));
}

bool is_durable(EffectKind kind) {
  return kind != EffectKind::Pty;
}

// "PENDING 3 9 spool" gives Pending with key {3, 9}; the kind is never looked at, so a replayed
// key does not know its kind.
std::optional<JournalRecord> parse_journal_line(std::string_view line) {
  auto words = split_words(line, 3);
  if (words.size() < 3) return std::nullopt;
  JournalRecord record{};
  if (words[0] == kPending) {
    record.type = JournalRecord::Type::Pending;
  } else if (words[0] == kDone) {
    record.type = JournalRecord::Type::Done;
  } else {
    return std::nullopt;
  }
  auto scope = parse_digits_u64(words[1]);
  auto op_id = parse_digits_u64(words[2]);
  if (!scope || !op_id) return std::nullopt;
  record.key = EffectKey{*scope, *op_id};
  return record;
}

Result<JournalReplay> replay_journal(std::string_view content) {
  JournalReplay replay;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string_view::npos) break;  // torn: no line end
    std::string_view line = content.substr(start, end - start);
    if (!is_valid_utf8(line)) {
      return fail(ErrorKind::InvalidData, "stream did not contain valid UTF-8");
    }
    if (auto record = parse_journal_line(line)) {
      if (record->type == JournalRecord::Type::Pending) {
        // A completed key stays completed: PENDING 0 4, DONE 0 4, PENDING 0 4 leaves {0, 4} in
        // done only.
        if (!replay.done.contains(record->key)) replay.pending.insert(record->key);
      } else {
        replay.pending.erase(record->key);
        replay.done.insert(record->key);
      }
    }
    start = end + 1;
  }
  // For "DONE 0 4\nDONE 0 4" this is 9 of 17 bytes: the second line has no end, so the loop
  // stopped at its start. Whole lines that hold no record still count.
  replay.whole_length = start;
  return replay;
}

Result<std::shared_ptr<EffectJournal>> EffectJournal::open(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    if (auto made = store::create_dir_all(path.parent_path()); !made) {
      return std::unexpected(made.error());
    }
  }
  auto file = platform::AppendFile::open(path);
  if (!file) return std::unexpected(file.error());
  auto content = file->read_all();
  if (!content) return std::unexpected(content.error());
  auto replay = replay_journal(*content);
  if (!replay) return std::unexpected(replay.error());
  if (replay->whole_length < content->size()) {
    // Cut the torn line off, so the next record does not merge with it.
    if (auto cut = file->truncate(replay->whole_length); !cut) return std::unexpected(cut.error());
    if (auto synced = file->sync(); !synced) return std::unexpected(synced.error());
  }
  // The `Pty` sets start empty because those keys are never written, so a reopened journal does
  // not remember them.
  State state{.durable = {.done = std::move(replay->done), .pending = std::move(replay->pending)},
              .pty = {},
              .running = {},
              .file = std::move(*file),
              .damaged = false};
  return std::make_shared<EffectJournal>(path, std::move(state));
}

EffectJournal::EffectJournal(std::filesystem::path path, State state)
    : path_(std::move(path)), state_(std::move(state)) {}

EffectJournal::Guard EffectJournal::lock_state() {
  auto held = state_.lock();
  if (!held) throw std::runtime_error("effect journal lock poisoned");
  return std::move(*held);
}

Status EffectJournal::write_line(State& state, std::string line) {
  if (state.damaged) {
    return fail(ErrorKind::Other,
                "effect journal holds a partial line that could not be removed; no more "
                "records are written until the broker is bound again");
  }
  line.push_back('\n');
  // The size before the append is the offset to cut back to; it stays right only while the lock
  // keeps other records out.
  auto start = state.file.size();
  if (!start) return std::unexpected(start.error());

  auto cut_back = [&] {
    if (!state.file.truncate(*start)) {
      state.damaged = true;
      return;
    }
    (void)state.file.sync();
  };
  auto written = state.file.append_once(line);
  if (!written) {
    cut_back();
    return std::unexpected(written.error());
  }
  if (*written != line.size()) {
    cut_back();
    return fail(
        ErrorKind::WriteZero,
        fmt::format("short write to the effect journal: {} of {} bytes", *written, line.size()));
  }
  if (auto synced = state.file.sync(); !synced) {
    // The line may or may not be on the disk: take it back, so a doubt never reads as done.
    cut_back();
    return std::unexpected(synced.error());
  }
  return {};
}

bool EffectJournal::is_done(EffectKey key) {
  auto held = lock_state();
  return held->durable.done.contains(key) || held->pty.done.contains(key);
}

void EffectJournal::forget_pty_keys(std::uint64_t scope) {
  // Both bounds are inclusive: for scope 5 the range runs from {5, 0} to {5, max}, leaving scopes
  // 4 and 6 untouched.
  const EffectKey first{scope, 0};
  const EffectKey last{scope, std::numeric_limits<std::uint64_t>::max()};
  auto held = lock_state();
  for (std::set<EffectKey>* keys : {&held->pty.done, &held->pty.pending}) {
    keys->erase(keys->lower_bound(first), keys->upper_bound(last));
  }
}

std::size_t EffectJournal::key_count() {
  // `running` is not added, since a run puts its key in pending as well.
  auto held = lock_state();
  return held->durable.done.size() + held->durable.pending.size() + held->pty.done.size() +
         held->pty.pending.size();
}

Result<RunOutcome> EffectJournal::run(std::uint64_t scope, std::uint64_t op_id, EffectKind kind,
                                      const std::function<Status()>& effect) {
  const EffectKey key{scope, op_id};
  const bool durable = is_durable(kind);
  {
    auto held = lock_state();
    // The wait gives up the lock while it sleeps and tests the key again on waking, so of several
    // waiters one goes ahead and the others wait for it in turn.
    run_finished_.wait(held.native(), [&] { return !held->running.contains(key); });
    // Both sets are asked whatever the kind, so a key completed under one kind is also refused
    // under another.
    if (held->durable.done.contains(key) || held->pty.done.contains(key)) {
      return RunOutcome::AlreadyApplied;
    }
    if (durable) {
      // A failure here returns before the effect has run and before the key is marked running, so
      // nothing needs undoing.
      if (auto written =
              write_line(*held, fmt::format("{} {} {} {}", kPending, scope, op_id, name(kind)));
          !written) {
        return std::unexpected(written.error());
      }
    }
    (durable ? held->durable : held->pty).pending.insert(key);
    held->running.insert(key);
  }

  // Whatever way the effect ends, even by an exception, the key stops running and
  // waiters are woken.
  struct RunningMark {
    EffectJournal& journal;
    EffectKey key;
    bool cleared = false;
    ~RunningMark() {
      // After a normal finish the lock is already released when this runs; erasing again could
      // remove the mark of a second run that has just started on the same key.
      if (cleared) return;
      // The lock is tried directly because `lock_state` may throw, and an exception leaving a
      // destructor ends the process.
      auto held = journal.state_.lock();
      if (held) (*held)->running.erase(key);
      journal.run_finished_.notify_all();
    }
  } mark{*this, key};

  Status outcome = effect();

  auto held = lock_state();
  held->running.erase(key);
  mark.cleared = true;
  // Waiters wake once this hold ends, when the key is either done or free to run again.
  run_finished_.notify_all();
  // The key stays in pending and out of done, so the next call passes the check and runs the
  // effect again.
  if (!outcome) return std::unexpected(outcome.error());
  if (durable) {
    // DONE must be on file before memory says so; if this write fails, the effect has happened but
    // a later call repeats it.
    if (auto written = write_line(*held, fmt::format("{} {} {}", kDone, scope, op_id)); !written) {
      return std::unexpected(written.error());
    }
  }
  KeySets& keys = durable ? held->durable : held->pty;
  keys.pending.erase(key);
  keys.done.insert(key);
  return RunOutcome::AppliedNow;
}

}  // namespace vyr::broker
