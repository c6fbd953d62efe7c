// A file that only ever grows by whole records, each made durable before the caller goes
// on: the operating-system seam of the run-once journal.
//
// A record goes out in one write call; a write that fails or comes up short leaves a
// partial record at the end, which the caller removes again with `truncate`. `sync` forces
// the file's data to the disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <utility>

#include "base/io_error.h"
#include "platform/os_handle.h"

namespace vyr::platform {

class AppendFile {
 public:
  // Opens `path` for reading and appending, creating it (empty) when missing; existing
  // content stays. Not inherited by child processes.
  static Result<AppendFile> open(const std::filesystem::path& path);

  // The whole current content, read from the start.
  Result<std::string> read_all();
  // The current length in bytes.
  Result<std::uint64_t> size();
  // One write call at the end of the file; how many bytes it took (maybe fewer than all).
  Result<std::size_t> append_once(std::span<const char> bytes);
  // Cuts the file back to `length` bytes.
  Status truncate(std::uint64_t length);
  // Forces the file's data to the disk.
  Status sync();

 private:
  explicit AppendFile(OwnedHandle fd) : fd_(std::move(fd)) {}
  OwnedHandle fd_;
};

}  // namespace vyr::platform
