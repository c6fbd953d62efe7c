// One pipe between this process and a child it starts: our end overlapped, so every wait
// on it can be bounded or woken, and the child's end plain and inheritable, since a child
// expects ordinary blocking standard streams. Each pipe is a named pipe of a fresh name,
// first and only instance, local clients only, open to this user alone; its one client is
// the child's end we open right away, so no other process can take that place.
#pragma once

#include <string>
#include <vector>

#include "base/io_error.h"
#include "base/win32/unique_handle.h"
#include "platform/piped_child.h"

namespace vyr::platform::win32 {

struct ChildPipe {
  vyr::win32::UniqueHandle ours;    // overlapped, not inheritable
  vyr::win32::UniqueHandle theirs;  // blocking, inheritable
};

enum class PipeFlow { ToChild, FromChild };

Result<ChildPipe> make_child_pipe(PipeFlow flow);

// Handles for the child's standard streams when we give it none of ours: an inheritable
// handle on the null device.
Result<vyr::win32::UniqueHandle> inheritable_null(bool for_writing);

// Where a piped child's standard error goes: to ours, or nowhere.
enum class ChildErrors { Ours, Discarded };
// `spawn_piped` with the choice of where the child's standard error goes.
Result<PipedChild> spawn_piped_with(const std::string& program,
                                    const std::vector<std::string>& args, ChildErrors errors);

}  // namespace vyr::platform::win32
