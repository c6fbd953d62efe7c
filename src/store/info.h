// A seat's info.json: read, change one key, write back whole, under an exclusive lock on
// the sibling .info.lock.
//
// Another process (the seat's host) creates info.json; this system only edits the three
// keys it publishes (driven_by, viewer_count, input_backpressure) and carries the rest
// through. The broker calls the three edits while it holds a seat's output-log lock, so
// the wait for .info.lock is bounded (kInfoLockWait): a stranger holding the lock file
// makes the edit fail instead of freezing the seat. No edit ever throws on a bad file.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "base/io_error.h"
#include "base/json.h"
#include "store/nidet.h"

namespace vyr::store {

inline constexpr std::string_view kInfoFileName = "info.json";
inline constexpr std::string_view kInfoLockFileName = ".info.lock";
inline constexpr std::string_view kInfoAbsent = "info.json absent or unreadable";
// Long enough for any honest edit (a read, a parse and a rename), short enough that a
// seat whose lock file is held by a stranger keeps streaming.
inline constexpr std::chrono::milliseconds kInfoLockWait{500};

// A process id as the host wrote it: a number or a text, written back in the same form.
struct PidValue {
  std::variant<std::uint32_t, std::string> value;
  friend bool operator==(const PidValue&, const PidValue&) = default;
};

struct MorvelHostError {
  std::string reason;
  std::string ts;
  std::uint32_t attempts = 0;
  friend bool operator==(const MorvelHostError&, const MorvelHostError&) = default;
};

struct InfoJson {
  std::string id;
  std::string started;
  PidValue pid;
  std::string session_id;
  std::string state;
  std::optional<std::uint32_t> parent_pid;
  std::optional<std::string> cwd;
  std::optional<std::string> status;
  std::optional<std::uint64_t> last_active_ms;
  std::optional<std::string> driven_by;
  std::optional<std::uint32_t> viewer_count;
  std::optional<std::string> rest_state;
  std::optional<std::uint64_t> dormant_since_ms;
  std::optional<std::uint64_t> auto_suspend_after_ms;
  std::optional<std::string> resources;
  std::optional<std::string> home_subnet;
  std::optional<std::string> adapter;
  std::optional<MorvelHostError> morvel_host_error;
  std::optional<bool> controllable;
  std::optional<bool> input_backpressure;
  friend bool operator==(const InfoJson&, const InfoJson&) = default;
};

// The record from its JSON text; the error says why it is not one.
std::expected<InfoJson, std::string> parse_info(std::string_view text);
// The compact one-line form every write uses.
JsonResult<std::string> info_text(const InfoJson& info);

// None when info.json is missing or is not a readable record after five tries.
std::optional<InfoJson> read_info(const Path& seat_dir);
Status write_info(const Path& seat_dir, const InfoJson& info);
using InfoChange = std::function<void(InfoJson&)>;
Status update_info(const Path& seat_dir, const InfoChange& change);
// The same with another bound on the wait for the lock.
Status update_info(const Path& seat_dir, std::chrono::milliseconds lock_wait,
                   const InfoChange& change);

// none removes the key; an empty label is written as "".
Status set_driven_by(const Path& seat_dir, std::optional<std::string> label);
// 0 removes the key.
Status set_viewer_count(const Path& seat_dir, std::uint32_t count);
// false removes the key, so it is only ever written as true.
Status set_input_backpressure(const Path& seat_dir, bool backed_up);

}  // namespace vyr::store
