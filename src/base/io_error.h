// The I/O-style error every layer returns, and the result aliases built on it.
//
// Error policy, the same in every layer:
// - A broken invariant of our own (a lock a failed holder left broken, a record that cannot
//   be turned into JSON) is an exception that ends the thread meeting it; the thread
//   starter reports it and the rest of the process goes on.
// - Everything else is a returned value: a client's, peer's or file's bad bytes, a failed
//   system call, and a lack of resources (a thread or a descriptor that cannot be had).
//   Such a failure is never thrown through a connection thread: it becomes the request's
//   error answer or closes that one connection.
// - An operation whose contract is plain success or failure (a frame writer answering
//   only whether the bytes went out) returns a bool; elsewhere an I/O failure whose cause a
//   caller needs travels as `Status` or `Result<T>`.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace vyr {

enum class ErrorKind {
  NotFound,
  InvalidData,
  InvalidInput,
  UnexpectedEof,
  WriteZero,
  TimedOut,
  Interrupted,
  PermissionDenied,
  Other,
};

// A short fixed description of a kind ("not found", "invalid data", ...).
std::string_view kind_text(ErrorKind kind);

struct IoError {
  ErrorKind kind = ErrorKind::Other;
  std::string message;
  // When set, this error only adds a kind to an inner one and its text is the inner text.
  std::shared_ptr<const IoError> inner;

  static IoError make(ErrorKind kind, std::string message);
  static IoError wrap(ErrorKind kind, IoError inner);
  // From an errno value: the kind follows the errno, the message is the system's text,
  // prefixed by `context` and ": " when a context is given.
  static IoError from_errno(int err, std::string_view context = {});

  // What a person reads: the inner error's text when wrapping one, else the message.
  std::string text() const;
};

template <class T>
using Result = std::expected<T, IoError>;
using Status = std::expected<void, IoError>;

inline std::unexpected<IoError> fail(ErrorKind kind, std::string message) {
  return std::unexpected(IoError::make(kind, std::move(message)));
}

}  // namespace vyr
