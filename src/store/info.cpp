/*
 * Turns the text of info.json into an InfoJson record and back, and edits single keys of the file
 * in place. Reading runs from file text through parse_info, which applies the key rule, checks the
 * length of an array form and then fills the record from the field table. Each setter hands a
 * small change to update_info, which takes the lock, reads, applies the change and writes, in that
 * order. write_info and read_info take no lock of their own, so a read followed by a write is only
 * protected inside update_info.
 */
#include "store/info.h"

#include <array>

#include "base/record.h"
#include "platform/file_lock.h"
#include "store/atomic.h"
#include "store/store_json.h"

namespace vyr {

// The process id is written bare: a number stays a number and a text stays a text, even a
// text of digits.
template <>
struct JsonCodec<store::PidValue> {
  static constexpr std::string_view kNoVariant =
      "data did not match any variant of untagged enum PidValue";

  // The number form is tried first. A number that the 32-bit codec refuses is not a string either,
  // so it ends in kNoVariant rather than being kept as text.
  static JsonResult<store::PidValue> decode(Json& value) {
    store::PidValue pid;
    if (auto number = JsonCodec<std::uint32_t>::decode(value)) {
      pid.value.emplace<std::uint32_t>(*number);
    } else if (value.is_string()) {
      // The string is moved out of the parsed value, so the caller must not read `value` again
      // after a successful decode.
      pid.value.emplace<std::string>(std::move(value.get_ref<std::string&>()));
    } else {
      return json_fail(std::string(kNoVariant));
    }
    return pid;
  }
  static Json encode(const store::PidValue& pid) {
    return std::visit([](const auto& v) { return Json(v); }, pid.value);
  }
};

}  // namespace vyr

namespace vyr::store {

using vyr::field;
using vyr::FieldRead;
using vyr::FieldWrite;

const RecordSpec& record_spec(std::type_identity<MorvelHostError>) {
  static const FieldSpec fields[] = {
      field<&MorvelHostError::reason>("reason", FieldRead::Required),
      field<&MorvelHostError::ts>("ts", FieldRead::Required),
      field<&MorvelHostError::attempts>("attempts", FieldRead::Required),
  };
  static const RecordSpec layout{"MorvelHostError", fields};
  return layout;
}

// The first five fields are required by name, while the array form needs nine elements, up to
// last_active_ms. A field added here must also raise kInfoArrayMax, which equals the number of
// entries in this table.
const RecordSpec& record_spec(std::type_identity<InfoJson>) {
  constexpr auto opt = FieldRead::Optional;
  // Setting one of these optionals to none is how the setters below take a key out of the file.
  constexpr auto omit = FieldWrite::OmitWhenNone;
  static const FieldSpec fields[] = {
      field<&InfoJson::id>("id", FieldRead::Required),
      field<&InfoJson::started>("started", FieldRead::Required),
      field<&InfoJson::pid>("pid", FieldRead::Required),
      field<&InfoJson::session_id>("session_id", FieldRead::Required),
      field<&InfoJson::state>("state", FieldRead::Required),
      field<&InfoJson::parent_pid>("parent_pid", opt, omit),
      field<&InfoJson::cwd>("cwd", opt, omit),
      field<&InfoJson::status>("status", opt, omit),
      field<&InfoJson::last_active_ms>("last_active_ms", opt, omit),
      field<&InfoJson::driven_by>("driven_by", opt, omit),
      field<&InfoJson::viewer_count>("viewer_count", opt, omit),
      field<&InfoJson::rest_state>("rest_state", opt, omit),
      field<&InfoJson::dormant_since_ms>("dormant_since_ms", opt, omit),
      field<&InfoJson::auto_suspend_after_ms>("auto_suspend_after_ms", opt, omit),
      field<&InfoJson::resources>("resources", opt, omit),
      field<&InfoJson::home_subnet>("home_subnet", opt, omit),
      field<&InfoJson::adapter>("adapter", opt, omit),
      field<&InfoJson::morvel_host_error>("morvel_host_error", opt, omit),
      field<&InfoJson::controllable>("controllable", opt, omit),
      field<&InfoJson::input_backpressure>("input_backpressure", opt, omit),
  };
  static const RecordSpec layout{"InfoJson", fields};
  return layout;
}

namespace {

// The array form must carry the host's first nine fields; the rest may be left off.
constexpr std::size_t kInfoArrayMin = 9;
constexpr std::size_t kInfoArrayMax = 20;
// Another process may be replacing the file while we read it; a few immediate retries
// ride over that.
constexpr int kReadAttempts = 5;

// Both rules are function statics, built on the first call and kept for the life of the program.
// `morvel` must come first, because `info` stores a pointer to its rule.
const KeyRule& info_rule() {
  static const RecordKeyRule morvel(record_spec(std::type_identity<MorvelHostError>{}));
  static const RecordKeyRule info(record_spec(std::type_identity<InfoJson>{}),
                                  {{"morvel_host_error", &morvel.rule()}});
  return info.rule();
}

}  // namespace

// Errors from all three stages are reduced to their message text. An object skips the length check
// and relies on read_record to report what is absent.
std::expected<InfoJson, std::string> parse_info(std::string_view text) {
  auto value = parse_with_rule(text, info_rule());
  if (!value) return std::unexpected(std::move(value.error().message));
  if (value->is_array()) {
    std::size_t n = value->size();
    // An array of 8 or of 21 elements is refused here, and one of 9 to 20 goes on to read_record.
    if (n < kInfoArrayMin || n > kInfoArrayMax) {
      return std::unexpected(
          invalid_length(n, struct_length_expected("InfoJson", kInfoArrayMax)).message);
    }
  }
  auto info = read_record<InfoJson>(std::move(*value));
  if (!info) return std::unexpected(std::move(info.error().message));
  return std::move(*info);
}

JsonResult<std::string> info_text(const InfoJson& info) {
  return json_text(write_record(info), std::nullopt);
}

std::optional<InfoJson> read_info(const Path& seat_dir) {
  const Path path = seat_dir / kInfoFileName;
  // A failed read and a failed parse both use up one attempt, with no pause between them. A file
  // that is simply missing is therefore tried five times before none is returned.
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    auto text = read_text_file(path);
    if (!text) continue;
    if (auto info = parse_info(*text)) return std::move(*info);
  }
  return std::nullopt;
}

// The text is built completely before the file is touched, so a record that cannot be encoded
// gives InvalidData and leaves the existing file as it was.
Status write_info(const Path& seat_dir, const InfoJson& info) {
  auto text = info_text(info);
  if (!text) return fail(ErrorKind::InvalidData, std::move(text.error().message));
  return atomic_write(seat_dir / kInfoFileName, *text);
}

Status update_info(const Path& seat_dir, const InfoChange& change) {
  return update_info(seat_dir, kInfoLockWait, change);
}

Status update_info(const Path& seat_dir, std::chrono::milliseconds lock_wait,
                   const InfoChange& change) {
  auto lock = platform::FileLock::open(seat_dir / kInfoLockFileName);
  if (!lock) return std::unexpected(std::move(lock.error()));
  // A lock not gained within lock_wait returns its own error here, before info.json is read or
  // `change` is called.
  if (auto locked = lock->lock_exclusive(lock_wait); !locked) return locked;
  // The read has to come after the lock. A copy read earlier could miss another editor's change,
  // and writing it back would undo that change.
  auto info = read_info(seat_dir);
  // An edit does not create info.json: without a readable record `change` is not called and
  // nothing is written.
  if (!info) return fail(ErrorKind::NotFound, std::string(kInfoAbsent));
  change(*info);
  // The lock is held through the whole replacement and let go when `lock` closes.
  return write_info(seat_dir, *info);
}

Status set_driven_by(const Path& seat_dir, std::optional<std::string> label) {
  // Moving out of the captured label is sound because update_info calls the change at most once,
  // and before this function returns.
  return update_info(seat_dir, [&](InfoJson& info) { info.driven_by = std::move(label); });
}

Status set_viewer_count(const Path& seat_dir, std::uint32_t count) {
  return update_info(seat_dir, [&](InfoJson& info) {
    // A count of 3 is stored as 3, while 0 becomes none, which the field table leaves out of the
    // written text.
    info.viewer_count = count == 0 ? std::nullopt : std::optional<std::uint32_t>(count);
  });
}

Status set_input_backpressure(const Path& seat_dir, bool backed_up) {
  return update_info(seat_dir, [&](InfoJson& info) {
    info.input_backpressure = backed_up ? std::optional<bool>(true) : std::nullopt;
  });
}

}  // namespace vyr::store
