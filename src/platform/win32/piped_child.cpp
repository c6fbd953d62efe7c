// Piped children on Windows. Our ends of the pipes are overlapped (see child_pipe.h), so a
// write can be bounded by its deadline: a write still pending when the deadline comes is
// cancelled, and whatever part of it the pipe took stays taken. Only the child's ends and
// our standard error are handed down, through the start's handle list, so no handle made
// by another thread at the same moment leaks into this child.
#include "platform/piped_child.h"

#include <windows.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "base/env.h"
#include "base/win32/wide.h"
#include "base/win32/win_error.h"
#include "platform/pty.h"
#include "platform/win32/child_pipe.h"
#include "platform/win32_rules.h"

namespace vyr::platform {

using vyr::win32::from_win32;
using vyr::win32::last_error;
using vyr::win32::UniqueHandle;

namespace {

bool is_pipe_end(DWORD code) {
  return code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED || code == ERROR_NO_DATA;
}

DWORD clamp_size(std::size_t size) {
  return static_cast<DWORD>(std::min<std::size_t>(size, std::numeric_limits<DWORD>::max()));
}

// Milliseconds left before `deadline` for one wait; INFINITE without one.
DWORD wait_ms(std::optional<SteadyTime> deadline) {
  if (!deadline) return INFINITE;
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<DWORD>(std::min<std::int64_t>(left.count(), INFINITE - 1));
}

// Runs one overlapped operation on `handle` to its end, or cancels it when `timeout_ms`
// passes first; the bytes it moved either way, and whether it finished. A failure is the
// system's error code.
struct Moved {
  DWORD bytes = 0;
  bool finished = true;
};
template <class Start>
std::expected<Moved, DWORD> overlapped(HANDLE handle, DWORD timeout_ms, Start start) {
  UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return std::unexpected(GetLastError());
  OVERLAPPED op{};
  op.hEvent = event.get();
  if (!start(&op)) {
    const DWORD code = GetLastError();
    if (code != ERROR_IO_PENDING) return std::unexpected(code);
  }
  Moved moved;
  if (WaitForSingleObject(op.hEvent, timeout_ms) != WAIT_OBJECT_0) {
    CancelIoEx(handle, &op);
    moved.finished = false;
  }
  if (!GetOverlappedResult(handle, &op, &moved.bytes, TRUE)) {
    const DWORD code = GetLastError();
    if (code == ERROR_OPERATION_ABORTED) return Moved{moved.bytes, false};
    return std::unexpected(code);
  }
  return moved;
}

}  // namespace

Status PipeWriter::write_all(std::span<const std::byte> bytes, std::optional<SteadyTime> deadline) {
  if (!fd_) return fail(ErrorKind::Other, "pipe is closed");
  while (!bytes.empty()) {
    auto moved = overlapped(fd_.get(), wait_ms(deadline), [&](OVERLAPPED* op) {
      return WriteFile(fd_.get(), bytes.data(), clamp_size(bytes.size()), nullptr, op);
    });
    if (!moved) return std::unexpected(from_win32(moved.error(), "pipe write"));
    bytes = bytes.subspan(moved->bytes);
    if (!moved->finished && !bytes.empty())
      return fail(ErrorKind::TimedOut, "pipe write timed out");
  }
  return {};
}

Result<std::size_t> PipeReader::read(std::span<std::byte> buffer) {
  if (!fd_) return fail(ErrorKind::Other, "pipe is closed");
  if (buffer.empty()) return 0;
  auto moved = overlapped(fd_.get(), INFINITE, [&](OVERLAPPED* op) {
    return ReadFile(fd_.get(), buffer.data(), clamp_size(buffer.size()), nullptr, op);
  });
  if (!moved) {
    if (is_pipe_end(moved.error())) return 0;  // every writer has closed
    return std::unexpected(from_win32(moved.error(), "pipe read"));
  }
  return static_cast<std::size_t>(moved->bytes);
}

Status PipeReader::wait_readable() {
  if (!fd_) return fail(ErrorKind::Other, "pipe is closed");
  // A read of no bytes completes once bytes wait or the writers have gone, and takes
  // nothing from the pipe.
  auto moved = overlapped(fd_.get(), INFINITE, [&](OVERLAPPED* op) {
    return ReadFile(fd_.get(), nullptr, 0, nullptr, op);
  });
  if (!moved && !is_pipe_end(moved.error())) {
    return std::unexpected(from_win32(moved.error(), "pipe wait"));
  }
  return {};
}

Result<std::size_t> PipeReader::available() {
  if (!fd_) return fail(ErrorKind::Other, "pipe is closed");
  DWORD waiting = 0;
  if (!PeekNamedPipe(fd_.get(), nullptr, 0, nullptr, &waiting, nullptr)) {
    if (is_pipe_end(GetLastError())) return 0;
    return std::unexpected(last_error("pipe peek"));
  }
  return static_cast<std::size_t>(waiting);
}

Result<std::optional<int>> ChildProcess::try_wait() {
  if (reaped()) return std::optional<int>(code_);
  const DWORD waited = WaitForSingleObject(process_.get(), 0);
  if (waited == WAIT_TIMEOUT) return std::optional<int>();
  if (waited != WAIT_OBJECT_0) return std::unexpected(last_error("wait for child"));
  DWORD code = 0;
  if (!GetExitCodeProcess(process_.get(), &code)) return std::unexpected(last_error("exit code"));
  code_ = static_cast<int>(code);
  pid_ = 0;
  process_.reset();
  return std::optional<int>(code_);
}

Result<int> ChildProcess::wait() {
  if (reaped()) return code_;
  if (WaitForSingleObject(process_.get(), INFINITE) != WAIT_OBJECT_0) {
    return std::unexpected(last_error("wait for child"));
  }
  auto done = try_wait();
  if (!done) return std::unexpected(done.error());
  return **done;
}

Status ChildProcess::kill() {
  if (reaped()) return {};
  if (TerminateProcess(process_.get(), kKilledExitCode)) return {};
  const auto failure = last_error("kill child");
  // A child that has ended already refuses to be terminated; that is no failure.
  if (WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0) return {};
  return std::unexpected(failure);
}

namespace {

// The program file for a bare name or a path: looked up on our PATH with our PATHEXT; a
// bare name found nowhere there is an error, never taken from the working directory.
Result<std::string> program_file(const std::string& program) {
  win32::Environment ours;
  for (const char* name : {"PATH", "PATHEXT"}) {
    if (auto value = env_var_os(name)) ours.set(name, *value);
  }
  std::string found = win32::find_on_path(program, ours, [](const std::string& path) {
    auto wide = vyr::win32::widen(path);
    if (!wide) return false;
    const DWORD attributes = GetFileAttributesW(wide->c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  });
  const bool bare = program.find_first_of("\\/:") == std::string::npos;
  if (found == program && bare) {
    return fail(ErrorKind::NotFound, program + ": not found on PATH");
  }
  return found;
}

// An inheritable copy of our standard error, or the null device when we have none.
Result<UniqueHandle> inheritable_stderr() {
  HANDLE ours = GetStdHandle(STD_ERROR_HANDLE);
  HANDLE copy = nullptr;
  if (ours != nullptr && ours != INVALID_HANDLE_VALUE &&
      DuplicateHandle(GetCurrentProcess(), ours, GetCurrentProcess(), &copy, 0, TRUE,
                      DUPLICATE_SAME_ACCESS)) {
    return UniqueHandle(copy);
  }
  return win32::inheritable_null(true);
}

// The attribute list of a start that hands down exactly `handles`.
class InheritList {
 public:
  static Result<InheritList> make(std::vector<HANDLE> handles) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    InheritList list(std::move(handles), size);
    auto* attributes = list.get();
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
      return std::unexpected(last_error("attribute list"));
    }
    list.initialised_ = true;
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   list.handles_.data(), list.handles_.size() * sizeof(HANDLE),
                                   nullptr, nullptr)) {
      return std::unexpected(last_error("handle list"));
    }
    return list;
  }
  InheritList(InheritList&& other) noexcept
      : handles_(std::move(other.handles_)),
        storage_(std::move(other.storage_)),
        initialised_(std::exchange(other.initialised_, false)) {}
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;
  InheritList& operator=(InheritList&&) = delete;
  ~InheritList() {
    if (initialised_) DeleteProcThreadAttributeList(get());
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  }

 private:
  InheritList(std::vector<HANDLE> handles, SIZE_T size)
      : handles_(std::move(handles)), storage_(size) {}
  std::vector<HANDLE> handles_;  // the list points into this vector
  std::vector<std::byte> storage_;
  bool initialised_ = false;
};

}  // namespace

Result<PipedChild> spawn_piped(const std::string& program, const std::vector<std::string>& args) {
  return win32::spawn_piped_with(program, args, win32::ChildErrors::Ours);
}

Result<PipedChild> win32::spawn_piped_with(const std::string& program,
                                           const std::vector<std::string>& args,
                                           ChildErrors errors) {
  auto file = program_file(program);
  if (!file) return std::unexpected(file.error());
  auto application = vyr::win32::widen(*file);
  if (!application) return std::unexpected(application.error());
  auto line = vyr::win32::widen(command_line(*file, args));
  if (!line) return std::unexpected(line.error());

  auto input = make_child_pipe(PipeFlow::ToChild);
  if (!input) return std::unexpected(input.error());
  auto output = make_child_pipe(PipeFlow::FromChild);
  if (!output) return std::unexpected(output.error());
  auto error = errors == ChildErrors::Ours ? inheritable_stderr() : inheritable_null(true);
  if (!error) return std::unexpected(error.error());
  auto inherit = InheritList::make({input->theirs.get(), output->theirs.get(), error->get()});
  if (!inherit) return std::unexpected(inherit.error());

  STARTUPINFOEXW start{};
  start.StartupInfo.cb = sizeof start;
  start.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  start.StartupInfo.hStdInput = input->theirs.get();
  start.StartupInfo.hStdOutput = output->theirs.get();
  start.StartupInfo.hStdError = error->get();
  start.lpAttributeList = inherit->get();
  PROCESS_INFORMATION started{};
  // CreateProcessW may write into the command line it is given.
  if (!CreateProcessW(application->c_str(), line->data(), nullptr, nullptr, TRUE,
                      EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr,
                      &start.StartupInfo, &started)) {
    return std::unexpected(last_error(program));
  }
  CloseHandle(started.hThread);
  // Our copies of the child's ends close here, so each side sees the other's end.
  return PipedChild{ChildProcess(started.dwProcessId, UniqueHandle(started.hProcess)),
                    PipeWriter(std::move(input->ours)), PipeReader(std::move(output->ours))};
}

}  // namespace vyr::platform
