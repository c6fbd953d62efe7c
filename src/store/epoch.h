// This machine's host name, the epoch it claims for its own roster entries, and the
// decimal text in which the store writes unsigned numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "store/nidet.h"

namespace vyr::store {

// COMPUTERNAME, trimmed, when the variable is set; else the system's node name. None when
// the name is blank or not valid Unicode.
std::optional<std::string> host_name();

// The epoch file read once; nothing in this system writes it. A plain value: it holds no
// open file and does not follow later changes of the file.
class EpochCounter {
 public:
  EpochCounter() = default;
  EpochCounter(Path path, std::uint64_t value) : path_(std::move(path)), value_(value) {}

  // Never fails: a missing or malformed file gives 0.
  static EpochCounter load_from(const Path& path);
  const Path& path() const { return path_; }
  std::uint64_t value() const { return value_; }

 private:
  Path path_;
  std::uint64_t value_ = 0;
};

// From the identity folder's epoch file; value 0 and an empty path without a home.
EpochCounter load_epoch();

// Digits only, no sign, no leading zeros ("0" for zero).
std::string decimal_text(std::uint64_t n);

}  // namespace vyr::store
