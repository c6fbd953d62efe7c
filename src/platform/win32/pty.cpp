// The pseudo terminal on Windows: a pseudo console.
//
// The console reads its input from one pipe and writes what it renders to another. Our
// ends of both live in `MasterFile`, shared by the master, the readers and the writer; the
// console's ends are closed right after it is created (it holds its own copies), so the
// output ends when the console goes. Destroying the master closes the console: a reader
// waiting on the output then sees its end, and later writes fail. The handles themselves
// close with the last holder, so no thread ever uses a closed or reused handle value.
//
// A child is started on the console as a whole (the console is a start attribute), so the
// slave holds the console, not a handle of its own. The child is reached through its
// process handle, never its id.
#include "platform/pty.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "base/unicode.h"
#include "base/win32/unique_handle.h"
#include "base/win32/wide.h"
#include "base/win32/win_error.h"
#include "platform/win32/process_handle.h"
#include "platform/win32_rules.h"

namespace vyr::platform {

using vyr::win32::from_win32;
using vyr::win32::last_error;
using vyr::win32::narrow;
using vyr::win32::UniqueHandle;
using vyr::win32::widen;

namespace {

// The pseudo-console functions, from the library `choose_conpty_library` picks, found once.
struct ConsoleApi {
  using Create = HRESULT(WINAPI*)(COORD, HANDLE, HANDLE, DWORD, HPCON*);
  using Resize = HRESULT(WINAPI*)(HPCON, COORD);
  using Close = void(WINAPI*)(HPCON);
  Create create = nullptr;
  Resize resize = nullptr;
  Close close = nullptr;
  std::string library;
};

constexpr const char* kCreateName = "CreatePseudoConsole";
constexpr const char* kResizeName = "ResizePseudoConsole";
constexpr const char* kCloseName = "ClosePseudoConsole";

// Only the application's own folder and the system folder are searched, never the working
// directory or PATH, so no planted library can stand in for the console.
HMODULE load_library(std::string_view name) {
  auto wide = widen(name);
  if (!wide) return nullptr;
  return LoadLibraryExW(wide->c_str(), nullptr,
                        LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
}

const ConsoleApi& console_api() {
  static const ConsoleApi api = [] {
    std::string_view chosen = win32::choose_conpty_library(
        [](std::string_view name) -> std::optional<win32::SymbolProbe> {
          HMODULE module = load_library(name);
          if (module == nullptr) return std::nullopt;
          // A library that loads stays loaded for the process: its functions may be chosen.
          return win32::SymbolProbe([module](std::string_view symbol) {
            return GetProcAddress(module, std::string(symbol).c_str()) != nullptr;
          });
        });
    ConsoleApi found;
    found.library = std::string(chosen);
    if (HMODULE module = load_library(chosen)) {
      found.create = reinterpret_cast<ConsoleApi::Create>(
          reinterpret_cast<void*>(GetProcAddress(module, kCreateName)));
      found.resize = reinterpret_cast<ConsoleApi::Resize>(
          reinterpret_cast<void*>(GetProcAddress(module, kResizeName)));
      found.close = reinterpret_cast<ConsoleApi::Close>(
          reinterpret_cast<void*>(GetProcAddress(module, kCloseName)));
    }
    return found;
  }();
  return api;
}

IoError console_error(HRESULT result, std::string_view context) {
  // Most console failures are Windows error codes wrapped in a result.
  const auto code = HRESULT_FACILITY(result) == FACILITY_WIN32
                        ? static_cast<std::uint32_t>(HRESULT_CODE(result))
                        : static_cast<std::uint32_t>(result);
  return from_win32(code, context);
}

COORD coord_of(PtySize size) {
  return COORD{static_cast<SHORT>(size.cols), static_cast<SHORT>(size.rows)};
}

bool is_pipe_end(DWORD code) {
  return code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED || code == ERROR_NO_DATA;
}

}  // namespace

namespace detail {

class MasterFile {
 public:
  MasterFile(HPCON console, UniqueHandle input, UniqueHandle output)
      : console_(console), input_(std::move(input)), output_(std::move(output)) {}
  MasterFile(const MasterFile&) = delete;
  MasterFile& operator=(const MasterFile&) = delete;
  ~MasterFile() { close(); }

  HANDLE input() const { return input_.get(); }
  HANDLE output() const { return output_.get(); }
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  // Ends the console. Its output end goes with it, which wakes a waiting reader.
  void close() noexcept {
    std::lock_guard held(console_lock_);
    if (closed_.exchange(true, std::memory_order_acq_rel)) return;
    console_api().close(console_);
  }

  // The console as a start attribute; none once it is closed. The lock stays held while
  // the caller starts the child, so the console cannot close under the start.
  std::unique_lock<std::mutex> hold_console(HPCON& console) {
    std::unique_lock held(console_lock_);
    console = closed() ? nullptr : console_;
    return held;
  }

  Status resize(PtySize size) {
    std::lock_guard held(console_lock_);
    if (closed()) return fail(ErrorKind::Other, "pty resize: the terminal is closed");
    if (console_api().resize == nullptr) {
      return fail(ErrorKind::Other, "pty resize: the system has no ResizePseudoConsole");
    }
    const HRESULT result = console_api().resize(console_, coord_of(size));
    if (FAILED(result)) return std::unexpected(console_error(result, "ResizePseudoConsole"));
    return {};
  }

 private:
  std::mutex console_lock_;  // guards the console against a close during a start or resize
  HPCON console_;
  UniqueHandle input_;   // we write, the console reads
  UniqueHandle output_;  // the console writes, we read
  std::atomic<bool> closed_{false};
};

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Command

namespace {

std::vector<std::pair<std::string, std::string>> process_environment() {
  std::vector<std::pair<std::string, std::string>> entries;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
    std::string text = narrow(entry, vyr::win32::LoneSurrogate::Replace);
    // Names that start with "=" are the system's per-drive directories, not variables.
    const auto eq = text.find('=', 1);
    if (text.empty() || text[0] == '=' || eq == std::string::npos) continue;
    entries.emplace_back(text.substr(0, eq), text.substr(eq + 1));
  }
  FreeEnvironmentStringsW(block);
  return entries;
}

// Every value of a registry key; none when the key cannot be opened.
std::optional<std::vector<win32::RegistryValue>> registry_values(HKEY root, const wchar_t* path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  std::vector<win32::RegistryValue> values;
  DWORD name_units = 0;
  DWORD data_bytes = 0;
  RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &name_units,
                   &data_bytes, nullptr, nullptr);
  std::wstring name(name_units + 1, L'\0');
  std::vector<BYTE> data(data_bytes + sizeof(wchar_t));
  for (DWORD index = 0;; ++index) {
    DWORD name_size = static_cast<DWORD>(name.size());
    DWORD data_size = static_cast<DWORD>(data.size());
    DWORD type = 0;
    const LSTATUS status =
        RegEnumValueW(key, index, name.data(), &name_size, nullptr, &type, data.data(), &data_size);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status != ERROR_SUCCESS) continue;  // changed under us or too large: skipped
    win32::RegistryValue value;
    value.name = narrow(std::wstring_view(name.data(), name_size));
    value.type = type == REG_SZ          ? win32::RegistryType::String
                 : type == REG_EXPAND_SZ ? win32::RegistryType::ExpandString
                                         : win32::RegistryType::Other;
    std::wstring_view text(reinterpret_cast<const wchar_t*>(data.data()),
                           data_size / sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0') text.remove_suffix(1);
    value.data = narrow(text, vyr::win32::LoneSurrogate::Replace);
    values.push_back(std::move(value));
  }
  RegCloseKey(key);
  return values;
}

std::string expand_against_process(std::string_view text) {
  auto wide = widen(text);
  if (!wide) return std::string(text);
  std::wstring out(wide->size() + 64, L'\0');
  for (;;) {
    const DWORD needed =
        ExpandEnvironmentStringsW(wide->c_str(), out.data(), static_cast<DWORD>(out.size()));
    if (needed == 0) return std::string(text);
    if (needed <= out.size()) {
      out.resize(needed - 1);  // the count includes the terminator
      return narrow(out, vyr::win32::LoneSurrogate::Replace);
    }
    out.resize(needed);
  }
}

constexpr const wchar_t* kMachineEnvironmentKey =
    L"System\\CurrentControlSet\\Control\\Session Manager\\Environment";
constexpr const wchar_t* kUserEnvironmentKey = L"Environment";

}  // namespace

PtyCommand::PtyCommand(std::string program) : program_(std::move(program)) {
  const win32::Environment base = win32::merge_environment(
      process_environment(), registry_values(HKEY_LOCAL_MACHINE, kMachineEnvironmentKey),
      registry_values(HKEY_CURRENT_USER, kUserEnvironmentKey), expand_against_process);
  env_ = base.entries();
}

void PtyCommand::set_env(std::string_view name, std::string_view value) {
  for (auto& [have, old] : env_) {
    if (equal_case_folded(have, name)) {
      have.assign(name);
      old.assign(value);
      return;
    }
  }
  env_.emplace_back(std::string(name), std::string(value));
}

std::optional<std::string_view> PtyCommand::env_value(std::string_view name) const {
  for (const auto& [have, value] : env_) {
    if (equal_case_folded(have, name)) return value;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Reader and writer

Result<std::size_t> PtyReader::read(std::span<std::byte> buffer) {
  if (buffer.empty()) return 0;
  DWORD got = 0;
  const auto size = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), MAXDWORD));
  if (!ReadFile(file_->output(), buffer.data(), size, &got, nullptr)) {
    const DWORD code = GetLastError();
    if (is_pipe_end(code)) return 0;  // the console has gone
    return std::unexpected(from_win32(code, "pty read"));
  }
  return static_cast<std::size_t>(got);
}

Result<std::size_t> PtyReader::read(std::span<std::byte> buffer,
                                    const std::function<void()>& before_wait) {
  // Only a read that would block hands the held-back work out first; a failed peek is left
  // to the read, which tells the console's end from an error.
  DWORD available = 0;
  if (before_wait && !buffer.empty() &&
      PeekNamedPipe(file_->output(), nullptr, 0, nullptr, &available, nullptr) && available == 0) {
    before_wait();
  }
  return read(buffer);
}

Result<std::size_t> PtyWriter::write(std::span<const std::byte> bytes) {
  if (bytes.empty()) return 0;
  if (file_->closed()) return fail(ErrorKind::Other, "pty write: the terminal is closed");
  DWORD wrote = 0;
  const auto size = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), MAXDWORD));
  if (!WriteFile(file_->input(), bytes.data(), size, &wrote, nullptr)) {
    return std::unexpected(last_error("pty write"));
  }
  if (wrote == 0) return fail(ErrorKind::WriteZero, "pty write: no byte written");
  return static_cast<std::size_t>(wrote);
}

// ---------------------------------------------------------------------------------------
// Child

Status PtyKiller::kill() {
  return process_->kill();
}

// Windows keeps no zombies: the handle closes with the last holder, whenever the child ends.
PtyChild::~PtyChild() = default;

Result<std::uint32_t> PtyChild::wait() {
  return process_->wait();
}

// ---------------------------------------------------------------------------------------
// Spawn

namespace {

bool is_file(const std::string& path) {
  auto wide = widen(path);
  if (!wide) return false;
  const DWORD attributes = GetFileAttributesW(wide->c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// "name=value" entries, each ended by a NUL, the block ended by one more; sorted by name
// without regard to case, the order the system documents for a block it is given.
Result<std::wstring> environment_block(const win32::Environment& env) {
  std::vector<std::pair<std::wstring, std::wstring>> entries;
  for (const auto& [name, value] : env.entries()) {
    auto wide_name = widen(name);
    if (!wide_name) return std::unexpected(wide_name.error());
    auto wide_value = widen(value);
    if (!wide_value) return std::unexpected(wide_value.error());
    entries.emplace_back(std::move(*wide_name), std::move(*wide_value));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return CompareStringOrdinal(a.first.c_str(), -1, b.first.c_str(), -1, TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const auto& [name, value] : entries) {
    block += name;
    block.push_back(L'=');
    block += value;
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

}  // namespace

Result<PtyChild> PtySlave::spawn(const PtyCommand& command) const {
  if (auto ok = detail::check_command(command); !ok) return std::unexpected(ok.error());
  win32::Environment env;
  for (const auto& [name, value] : command.env()) env.set(name, value);
  // Looked up on the PATH the child will have, not on ours.
  const std::string program = win32::find_on_path(command.program(), env, is_file);
  const std::optional<std::string> dir = win32::working_directory(command.cwd(), env);

  auto application = widen(program);
  if (!application) return std::unexpected(application.error());
  auto line = widen(win32::command_line(program, command.args()));
  if (!line) return std::unexpected(line.error());
  auto block = environment_block(env);
  if (!block) return std::unexpected(block.error());
  std::optional<std::wstring> wide_dir;
  if (dir) {
    auto converted = widen(*dir);
    if (!converted) return std::unexpected(converted.error());
    wide_dir = std::move(*converted);
  }

  HPCON console = nullptr;
  auto held = terminal_->hold_console(console);
  if (console == nullptr) return fail(ErrorKind::Other, "pty spawn: the terminal is closed");
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<std::byte> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
    return std::unexpected(last_error("attribute list"));
  }
  struct ListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~ListGuard() { DeleteProcThreadAttributeList(list); }
  } guard{attributes};
  if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE, console,
                                 sizeof console, nullptr, nullptr)) {
    return std::unexpected(last_error("pseudo console attribute"));
  }

  STARTUPINFOEXW start{};
  start.StartupInfo.cb = sizeof start;
  // Standard handles set, and set invalid: the child's streams are the console's, never
  // ones it could inherit from us.
  start.StartupInfo.dwFlags = win32::kStartfUseStdHandles;
  start.StartupInfo.hStdInput = INVALID_HANDLE_VALUE;
  start.StartupInfo.hStdOutput = INVALID_HANDLE_VALUE;
  start.StartupInfo.hStdError = INVALID_HANDLE_VALUE;
  start.lpAttributeList = attributes;
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(application->c_str(), line->data(), nullptr, nullptr, FALSE,
                      win32::kProcessCreationFlags, block->data(),
                      wide_dir ? wide_dir->c_str() : nullptr, &start.StartupInfo, &started)) {
    return std::unexpected(last_error(fmt::format("cannot start {}", program)));
  }
  CloseHandle(started.hThread);
  auto process = std::make_shared<detail::ProcessHandle>(UniqueHandle(started.hProcess));
  return PtyChild(std::move(process), static_cast<std::uint32_t>(started.dwProcessId));
}

// ---------------------------------------------------------------------------------------
// Master

void PtyMaster::close_terminal() noexcept {
  file_->close();
}

Status PtyMaster::resize(PtySize size) {
  return file_->resize(size);
}

Result<PtyPair> open_pty(PtySize size) {
  const ConsoleApi& api = console_api();
  if (api.create == nullptr || api.close == nullptr) {
    return fail(ErrorKind::Other,
                fmt::format("this system has no pseudo console ({} lacks it)", api.library));
  }
  HANDLE raw_read = nullptr;
  HANDLE raw_write = nullptr;
  if (!CreatePipe(&raw_read, &raw_write, nullptr, 0)) return std::unexpected(last_error("pipe"));
  UniqueHandle console_input(raw_read);
  UniqueHandle our_input(raw_write);
  if (!CreatePipe(&raw_read, &raw_write, nullptr, 0)) return std::unexpected(last_error("pipe"));
  UniqueHandle our_output(raw_read);
  UniqueHandle console_output(raw_write);

  HPCON console = nullptr;
  const HRESULT result = api.create(coord_of(size), console_input.get(), console_output.get(),
                                    win32::kPseudoConsoleFlags, &console);
  if (FAILED(result)) return std::unexpected(console_error(result, "CreatePseudoConsole"));
  // The console holds its own copies of its ends; ours close here (see above).
  console_input.reset();
  console_output.reset();
  auto file =
      std::make_shared<detail::MasterFile>(console, std::move(our_input), std::move(our_output));
  PtySlave slave(file);
  return PtyPair{PtyMaster(std::move(file)), std::move(slave)};
}

}  // namespace vyr::platform
