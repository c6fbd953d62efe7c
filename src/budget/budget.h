// The dormant-seat measurement: what idle terminal seats cost.
//
// It binds a session broker inside this process, spawns the configured seats through the
// client library over the broker's own socket (as any client would), lets them settle and
// idle, samples every seat and this process, and prints a Markdown report on standard
// output. Nothing happens unless VYR_BUDGET is exactly "1".
//
// The broker's threads never end on their own: whoever calls this leaves the process
// without waiting for them.
#pragma once

#include <cstdio>
#include <memory>
#include <string_view>

#include "base/io_error.h"
#include "broker/broker.h"
#include "budget/settings.h"
#include "proto/brain.h"

namespace vyr::budget {

// Fatal error texts; a failure's own text follows after ": " where there is one.
inline constexpr std::string_view kTempHomeFailed = "temp home";
inline constexpr std::string_view kBindFailed = "bind broker";
inline constexpr std::string_view kServeFailed = "serve broker";
inline constexpr std::string_view kConnectFailed = "brain could not connect";
inline constexpr std::string_view kSpawnFailed = "spawn seat";
inline constexpr std::string_view kNoChildPid = "seat child pid";

// Runs the measurement with the process environment, the report on standard output.
Status measure_dormant_seat_budget();
// The same with a given environment and report stream.
Status run_dormant_seat_budget(const EnvLookup& env, std::FILE* out);

// Connects to the broker, retrying while it is not yet accepting.
Result<proto::BrainClient> connect_with_retry(std::string_view pipe_name);

// Body of the accept-loop thread; its end (only by an accept error) is of no interest.
void serve_thread_main(std::shared_ptr<broker::BrokerServer> broker);

}  // namespace vyr::budget
