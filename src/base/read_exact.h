// Reading exactly n bytes from a stream that reads in chunks of whatever has arrived: the
// one loop behind every stream's `read_exact`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/io_error.h"
#include "base/task.h"

namespace vyr {

// Fills `out` from `reader.read_some`; an end of stream before it is full is an
// unexpected end of file. `reader` must outlive the task.
template <class Reader>
Task<Status> read_exact_from(Reader& reader, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    Result<std::size_t> got = co_await reader.read_some(out.subspan(done));
    if (!got) co_return std::unexpected(got.error());
    if (*got == 0) co_return fail(ErrorKind::UnexpectedEof, "stream finished early");
    done += *got;
  }
  co_return Status{};
}

}  // namespace vyr
