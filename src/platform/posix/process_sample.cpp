/*
 * Takes one reading of a process's resident memory, open descriptors and CPU time from /proc. The
 * stat text comes first and settles whether the process still runs; statm and the fd directory
 * follow, and a failure in any of them gives no sample at all. The sources are read one after
 * another, so the figures do not belong to a single instant.
 */
#include "platform/process_sample.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/unique_fd.h"

namespace vyr::platform {

namespace {

// /proc files are small; one read of this size holds all of stat and statm.
constexpr std::size_t kProcFileLimit = 4096;

std::optional<std::string> read_proc_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text(kProcFileLimit, '\0');
  ssize_t got;
  do {
    got = ::read(fd.get(), text.data(), text.size());
  } while (got < 0 && errno == EINTR);
  fd.reset();
  // An empty read counts as a failure too, so a returned text has at least one byte.
  if (got <= 0) return std::nullopt;
  text.resize(static_cast<std::size_t>(got));
  return text;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Open descriptors of `pid`; for this process the one used to list them is not counted.
std::optional<std::uint64_t> count_descriptors(std::uint32_t pid) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(fmt::format("/proc/{}/fd", pid).c_str()));
  if (!dir) return std::nullopt;
  // Listing our own directory opens a descriptor that shows up in it; for another process -1
  // matches no entry.
  int listing_fd = pid == current_process_id() ? ::dirfd(dir.get()) : -1;
  std::uint64_t count = 0;
  while (dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    int fd = -1;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (ec != std::errc{} || end != name.data() + name.size()) continue;  // "." and ".."
    if (fd != listing_fd) ++count;
  }
  return count;
}

}  // namespace

std::uint32_t current_process_id() {
  return static_cast<std::uint32_t>(::getpid());
}

std::optional<ProcessSample> sample_process(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  auto stat_text = read_proc_file(fmt::format("/proc/{}/stat", pid));
  if (!stat_text) return std::nullopt;
  auto stat = parse_proc_stat(*stat_text);
  // A zombie has ended; only its exit status is left to collect.
  if (!stat || stat->state == 'Z' || stat->state == 'X') return std::nullopt;
  auto statm_text = read_proc_file(fmt::format("/proc/{}/statm", pid));
  if (!statm_text) return std::nullopt;
  auto pages = parse_statm_resident_pages(*statm_text);
  auto descriptors = count_descriptors(pid);
  if (!pages || !descriptors) return std::nullopt;
  // Neither value changes while the process runs, so sysconf is asked only by the first sample to
  // get here.
  static const auto page_size = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  static const auto ticks_per_second = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // With 4096-byte pages, 3 resident pages give 12288 bytes; 150 user and 50 system ticks at 100
  // per second give 2.0 seconds.
  return ProcessSample{
      .working_set_bytes = *pages * page_size,
      .handle_count = *descriptors,
      .cpu_seconds = static_cast<double>(stat->user_ticks + stat->system_ticks) / ticks_per_second,
  };
}

}  // namespace vyr::platform
