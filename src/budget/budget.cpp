#include "budget/budget.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/thread.h"
#include "budget/report.h"
#include "platform/process_env.h"
#include "platform/process_sample.h"
#include "platform/temp_dir.h"

namespace vyr::budget {

namespace {

constexpr int kConnectAttempts = 300;
// The accept loop starts on its own thread; a refused connect only means it is not ready.
constexpr std::chrono::milliseconds kConnectRetryPause{10};
// Killed seats need a moment to be reaped and their broker state freed before the
// residual sample.
constexpr std::chrono::milliseconds kAfterKillWait{1500};
constexpr std::uint16_t kSeatRows = 24;
constexpr std::uint16_t kSeatCols = 80;

struct Seat {
  proto::BrainClient client;  // spawned the seat and is its controller; open to the end
  std::uint64_t session_id = 0;
  std::uint32_t pid = 0;
};

std::unexpected<IoError> fatal(std::string_view what) {
  return fail(ErrorKind::Other, std::string(what));
}

std::unexpected<IoError> fatal(std::string_view what, const IoError& cause) {
  return fail(ErrorKind::Other, fmt::format("{}: {}", what, cause.text()));
}

// A failed sample counts as all zeros, indistinguishable from a real one.
ProcessSample sample_or_zero(std::uint32_t pid) {
  return platform::sample_process(pid).value_or(ProcessSample{});
}

void sleep_ms(std::uint64_t ms) {
  // Beyond the clock's range means "as good as forever"; never let it wrap to no wait.
  constexpr auto kLongest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, kLongest)));
}

Result<Seat> spawn_seat(std::string_view pipe_name, std::size_t index,
                        const BudgetCommand& command) {
  auto client = connect_with_retry(pipe_name);
  if (!client) return std::unexpected(client.error());
  proto::SpawnReq request{
      .program = command.program,
      .args = command.args,
      .rows = kSeatRows,
      .cols = kSeatCols,
      .endpoint = fmt::format("budget-{}", index),
  };
  auto spawned = client->spawn(request);
  if (!spawned) return fatal(kSpawnFailed, spawned.error());
  if (!spawned->pid) return fatal(kNoChildPid);
  return Seat{std::move(*client), spawned->session_id, *spawned->pid};
}

// The broker outlives the run (its accept loop keeps a share until the process leaves
// without running destructors), so the listener never removes its socket file itself:
// left alone, every run would leave one behind.
struct SocketFileRemoval {
  explicit SocketFileRemoval(std::filesystem::path socket) : path(std::move(socket)) {}
  std::filesystem::path path;
  SocketFileRemoval(const SocketFileRemoval&) = delete;
  SocketFileRemoval& operator=(const SocketFileRemoval&) = delete;
  ~SocketFileRemoval() {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
};

void write_out(std::FILE* out, const std::string& text) {
  std::fputs(text.c_str(), out);
  std::fflush(out);
}

}  // namespace

Result<proto::BrainClient> connect_with_retry(std::string_view pipe_name) {
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    auto client = proto::BrainClient::connect(pipe_name, 1);
    if (client) return client;
    std::this_thread::sleep_for(kConnectRetryPause);
  }
  return fatal(kConnectFailed);
}

void serve_thread_main(std::shared_ptr<broker::BrokerServer> broker) {
  (void)broker::BrokerServer::serve(std::move(broker));
}

Status measure_dormant_seat_budget() {
  return run_dormant_seat_budget(process_env(), stdout);
}

Status run_dormant_seat_budget(const EnvLookup& env, std::FILE* out) {
  if (!budget_enabled(env)) return {};
  const Settings settings = read_settings(env);

  // Declared first so it goes last: everything below may still point into it.
  auto home = platform::TempDir::create("vyr-budget-");
  if (!home) return fatal(kTempHomeFailed, home.error());
  // Before any broker thread exists, so nothing reads the environment meanwhile.
  if (auto set = platform::set_env_var("VYR_HOME", home->path().string()); !set) {
    return fatal(kTempHomeFailed, set.error());
  }

  const auto pipe_name = fmt::format("vyr-budget-{}.sock", platform::current_process_id());
  auto broker = broker::BrokerServer::bind(pipe_name, home->path() / "effects.log", nullptr);
  if (!broker) return fatal(kBindFailed, broker.error());
  const SocketFileRemoval socket_file{(*broker)->socket_path()};
  if (auto started = start_thread("vyr-accept", [share = *broker] { serve_thread_main(share); });
      !started) {
    return fatal(kServeFailed, started.error());
  }

  const ProcessSample baseline = sample_or_zero(platform::current_process_id());

  // Grown seat by seat: the count comes from the environment and may be anything.
  std::vector<Seat> seats;
  for (std::size_t i = 0; i < settings.seats; ++i) {
    auto seat = spawn_seat(pipe_name, i, settings.command);
    if (!seat) return std::unexpected(seat.error());
    seats.push_back(std::move(*seat));
  }

  sleep_ms(settings.settle_ms);
  std::vector<SeatRow> rows;
  rows.reserve(seats.size());
  for (const auto& seat : seats)
    rows.push_back({.pid = seat.pid, .settle = sample_or_zero(seat.pid)});
  const ProcessSample warm = sample_or_zero(platform::current_process_id());

  sleep_ms(settings.idle_ms);
  for (auto& row : rows) row.idle = sample_or_zero(row.pid);

  write_out(out, report_lines({
                     .command = settings.command,
                     .host = host_label(env),
                     .idle_ms = settings.idle_ms,
                     .seats = std::move(rows),
                     .baseline = baseline,
                     .warm = warm,
                 }));

  for (auto& seat : seats) (void)seat.client.kill();  // a kill that cannot be sent is ignored
  std::this_thread::sleep_for(kAfterKillWait);
  const ProcessSample after = sample_or_zero(platform::current_process_id());
  write_out(out, residual_line(after, warm));
  return {};
}

}  // namespace vyr::budget
