// What the two network-host stream benchmarks share: the rate figure and the
// timed run of one stream from a sending client to a subscribed reading client.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "figures.h"

namespace vyr::bench {

using Clock = std::chrono::steady_clock;

// What a client puts in one send: well under the frame limit once in Base64.
inline constexpr std::size_t kStreamSendBytes = 48u << 10;

inline double mb_per_s(std::size_t bytes, Clock::duration took) {
  return static_cast<double>(bytes) / (1 << 20) / std::chrono::duration<double>(took).count();
}

// Milliseconds each of `count` runs of `step` took.
template <typename Step>
std::vector<double> time_each(int count, Step step) {
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    step();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return ms;
}

// MB/s from the start of `write` (run on a thread of its own) to the last of `total` bytes
// read by `reader`.
template <typename Client, typename Decode, typename Write>
double timed_stream(Client& reader, std::size_t total, Decode decode, Write write) {
  auto start = Clock::now();
  std::thread writer(write);
  std::size_t got = 0;
  while (got < total) {
    auto e = reader.wait_for("net-stream-data");
    got += decode(e["payload"]["data_b64"].template get<std::string>()).size();
  }
  auto took = Clock::now() - start;
  writer.join();
  return mb_per_s(got, took);
}

// `total` bytes sent by `sender` on `stream` in blocks of `kStreamSendBytes` (already in
// Base64 as `block_b64`), read back by `reader`, which has subscribed to the peer's end;
// MB/s from the first send to the last byte read.
template <typename Client, typename Decode>
double stream_rate(Client& sender, Client& reader, std::uint64_t stream, std::size_t total,
                   const std::string& block_b64, Decode decode) {
  return timed_stream(reader, total, decode, [&] {
    for (std::size_t sent = 0; sent < total; sent += kStreamSendBytes) {
      sender.send("net-stream-send", {{"stream_id", stream}, {"data_b64", block_b64}});
    }
  });
}

// As `stream_rate`, with every send journalled under its own op id from `first_op_id`:
// each is answered only once the peer has acknowledged its bytes, so the sender waits for
// every answer before the next send.
template <typename Client, typename Decode>
double journalled_stream_rate(Client& sender, Client& reader, std::uint64_t stream,
                              std::size_t total, const std::string& block_b64, Decode decode,
                              std::uint64_t first_op_id) {
  return timed_stream(reader, total, decode, [&] {
    std::uint64_t op_id = first_op_id;
    for (std::size_t sent = 0; sent < total; sent += kStreamSendBytes) {
      sender.send("net-stream-send",
                  {{"stream_id", stream}, {"data_b64", block_b64}, {"op_id", op_id++}});
      (void)sender.wait_for("net-sent");
    }
  });
}

}  // namespace vyr::bench
