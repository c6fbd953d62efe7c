// The run-once journal: operations that change the outside world, keyed by a client's
// operation id, happen once.
//
// Completed keys are kept in memory; those of a seat's input go when the seat does (see
// `forget_pty_keys`). For the durable kinds they are also appended to a text file that is
// read back when the broker is bound again:
//   PENDING <scope> <op_id> <kind name>    written and synced before the effect runs
//   DONE <scope> <op_id>                   written and synced after it completed
// A key whose last record is PENDING is in doubt and runs again when asked again.
//
// Crash safety rests on three rules, and each errs toward running again, never toward a
// false "done":
// - a line goes to the file in one write call, line end included, and is synced before the
//   caller goes on;
// - a write that fails or comes up short (or a sync that fails) is cut off again at the
//   offset where the line began, so no partial line is left to merge with the next record;
//   if even that cut fails, the journal refuses every later durable write;
// - at open, a last line without its line end is torn (a crash or a full disk in the
//   middle of a line): it is skipped and cut off, so the next record starts a fresh line.
//   A torn "DONE 0 42" could otherwise read back as "DONE 0 4".
//
// Two runs of one key at the same time: the second waits for the first to finish, then
// finds it done (or, when it failed, runs it itself), so a retry racing the original never
// doubles the effect.
//
// Locking: one lock guards the key sets and the file; it is a leaf of the input side. It is
// never held while the effect runs, nor taken under the session table or an output log.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

#include "base/breakable_lock.h"
#include "base/io_error.h"
#include "platform/append_file.h"

namespace vyr::broker {

enum class EffectKind : std::uint8_t { Pty, Spool, Registry, NetDial, NetSend };

// The name the file carries: "pty", "spool", "registry", "net-dial", "net-send".
std::string_view name(EffectKind kind);
// Whether the kind is written to the file: every kind except `Pty`.
bool is_durable(EffectKind kind);

enum class RunOutcome { AppliedNow, AlreadyApplied };

struct EffectKey {
  std::uint64_t scope = 0;
  std::uint64_t op_id = 0;
  auto operator<=>(const EffectKey&) const = default;
};

// One line of the file as read back: a key from "PENDING" or "DONE" with two decimal
// numbers (words after them are ignored); none for any other line.
struct JournalRecord {
  enum class Type { Pending, Done };
  Type type;
  EffectKey key;
};
std::optional<JournalRecord> parse_journal_line(std::string_view line);

// What a journal file says.
struct JournalReplay {
  std::set<EffectKey> done;
  std::set<EffectKey> pending;
  // Bytes up to the end of the last whole line; less than the content when the last line
  // lacks its line end (torn).
  std::size_t whole_length = 0;
};
// Reads journal content. A whole line that is not UTF-8 is invalid data; a torn last line
// is skipped whatever its bytes.
Result<JournalReplay> replay_journal(std::string_view content);

class EffectJournal {
 public:
  // Creates the parent folder when the path has one, reads the file back (cutting off a
  // torn last line), and opens it for appending; a missing file is created empty.
  static Result<std::shared_ptr<EffectJournal>> open(const std::filesystem::path& path);

  // Runs `effect` unless (scope, op_id) has completed before. A failed effect, or a
  // completion that cannot be recorded, leaves the key to run again and returns the error.
  Result<RunOutcome> run(std::uint64_t scope, std::uint64_t op_id, EffectKind kind,
                         const std::function<Status()>& effect);

  bool is_done(EffectKey key);
  const std::filesystem::path& path() const { return path_; }

  // Drops every key of kind `Pty` under `scope`, done or in doubt; keys of durable kinds
  // and the file are left alone. For a seat that has left the session table: input to it
  // is refused before the journal is asked, and session ids are never reused, so its keys
  // can never be asked for again. A run of the scope still going when this is called
  // records its key when it ends; the caller forgets again after such a run.
  void forget_pty_keys(std::uint64_t scope);
  // The keys held in memory, done or in doubt, of every kind.
  std::size_t key_count();

  struct KeySets {
    std::set<EffectKey> done;
    // Keys with a PENDING record or a started run and no completion: in flight or in doubt.
    std::set<EffectKey> pending;
  };
  struct State {
    // Keys of the durable kinds: what the file says, and what runs have added to it.
    KeySets durable;
    // Keys of `Pty` runs, apart so that a seat's keys can be dropped without a search: the
    // sets are ordered by scope first, so one scope's keys sit side by side.
    KeySets pty;
    // Keys whose effect is running right now, of either kind; a second run of one waits.
    std::set<EffectKey> running;
    platform::AppendFile file;
    // A failed line could not be cut off again: nothing more may be appended behind it.
    bool damaged = false;
  };

  EffectJournal(std::filesystem::path path, State state);

 private:
  using Guard = BreakableLock<State>::Guard;
  Guard lock_state();
  Status write_line(State& state, std::string line);

  std::filesystem::path path_;
  BreakableLock<State> state_;
  std::condition_variable run_finished_;
};

}  // namespace vyr::broker
