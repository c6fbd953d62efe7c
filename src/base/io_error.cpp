/*
 * Builds the error values and their text. System failures pass through `from_errno`, which derives
 * both kind and message from the number; wrapping puts a new kind over an existing error, whose
 * text still shows through.
 */
#include "base/io_error.h"

#include <cerrno>
#include <cstring>

namespace vyr {

std::string_view kind_text(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound:
      return "not found";
    case ErrorKind::InvalidData:
      return "invalid data";
    case ErrorKind::InvalidInput:
      return "invalid input";
    case ErrorKind::UnexpectedEof:
      return "unexpected end of file";
    case ErrorKind::WriteZero:
      return "write zero";
    case ErrorKind::TimedOut:
      return "timed out";
    case ErrorKind::Interrupted:
      return "interrupted";
    case ErrorKind::PermissionDenied:
      return "permission denied";
    case ErrorKind::Other:
      return "other error";
  }
  // Reached only by a value outside the enumerators; with no default case, compilers can warn
  // about an unhandled kind.
  return "other error";
}

IoError IoError::make(ErrorKind kind, std::string message) {
  return IoError{kind, std::move(message), nullptr};
}

IoError IoError::wrap(ErrorKind kind, IoError inner) {
  // The message stays empty because `text` reads through `inner`.
  return IoError{kind, {}, std::make_shared<const IoError>(std::move(inner))};
}

static ErrorKind kind_of_errno(int err) {
  switch (err) {
    case ENOENT:
      return ErrorKind::NotFound;
    case EACCES:
    case EPERM:
      return ErrorKind::PermissionDenied;
    case EINVAL:
      return ErrorKind::InvalidInput;
    case ETIMEDOUT:
    // On Linux a socket call that outlasts its SO_RCVTIMEO or SO_SNDTIMEO fails with EAGAIN.
    case EAGAIN:
      return ErrorKind::TimedOut;
    case EINTR:
      return ErrorKind::Interrupted;
    default:
      return ErrorKind::Other;
  }
}

namespace {

std::string errno_text(int err) {
  char buf[256];
#if defined(_WIN32)
  // The Windows C run time has only the bounds-checked form.
  if (strerror_s(buf, sizeof buf, err) != 0) return "Unknown error";
  return buf;
#else
  // Needs the GNU form, which returns the text's pointer and may leave `buf` unused; the POSIX
  // form returns an int.
  return strerror_r(err, buf, sizeof buf);
#endif
}

}  // namespace

// On Linux, ENOENT with context "open" gives "open: No such file or directory (os error 2)".
IoError IoError::from_errno(int err, std::string_view context) {
  std::string message;
  if (!context.empty()) {
    message.append(context);
    message.append(": ");
  }
  message.append(errno_text(err));
  message.append(" (os error ");
  message.append(std::to_string(err));
  message.append(")");
  return make(kind_of_errno(err), std::move(message));
}

std::string IoError::text() const {
  // Recurses through nested wraps down to the innermost message.
  return inner ? inner->text() : message;
}

}  // namespace vyr
