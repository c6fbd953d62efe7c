// Throughput of the output path through a real socket pair, and the parse cost of large
// objects.
//
//   OutputEnvelopeRoundTrip: output_envelope + write_ipc_frame on one thread,
//     read_ipc_frame + OutputEvent + Base64 decode on the other; bytes/s counts chunk data.
//   OutputFrameFastPath: the same with append_output_frame into one reused buffer.
//   DecodeBulkRequest: decode_envelope of an "input" request carrying 48 KiB in Base64, as
//     the broker reads a paste or a network stream send; bytes/s counts the Base64 text.
//   ParseSmallKeys/<n>: decode_envelope of a frame whose payload is one object of n small
//     keys (the largest arg fills a 16 MiB frame); OrderedJsonParseSmallKeys/<n> is
//     nlohmann's own parse of the same text, for the quadratic contrast.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <unistd.h>

#include "platform/local_socket.h"
#include "proto/base64.h"
#include "proto/frame.h"
#include "proto/msg.h"

namespace vyr::proto {
namespace {

constexpr std::size_t kChunk = 8192;
constexpr int kChunksPerBatch = 512;

struct Pair {
  platform::LocalListener listener;
  platform::LocalStream client;
  platform::LocalStream server;
};

Pair make_pair() {
  static int counter = 0;
  auto name = fmt::format("proto-bench-{}-{}", ::getpid(), counter++);
  auto listener = platform::LocalListener::bind(name);
  if (!listener) std::abort();
  auto client = platform::LocalStream::connect(name);
  if (!client) std::abort();
  auto server = listener->accept();
  if (!server) std::abort();
  return Pair{std::move(*listener), std::move(*client), std::move(*server)};
}

std::vector<std::byte> chunk_bytes() {
  std::vector<std::byte> chunk(kChunk);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::byte>(i * 31 + 7);
  return chunk;
}

// Reads one batch and checks every chunk decodes to the right size.
void read_batch(platform::LocalStream& server, benchmark::State& state) {
  for (int i = 0; i < kChunksPerBatch; ++i) {
    auto envelope = read_ipc_frame(server);
    if (!envelope) {
      state.SkipWithError("read failed");
      return;
    }
    auto event = decode_payload<OutputEvent>(std::move(envelope->payload));
    if (!event) {
      state.SkipWithError("decode failed");
      return;
    }
    auto bytes = decode_b64(event->data_b64);
    if (!bytes || bytes->size() != kChunk) {
      state.SkipWithError("base64 failed");
      return;
    }
    benchmark::DoNotOptimize(bytes->data());
  }
}

void OutputEnvelopeRoundTrip(benchmark::State& state) {
  Pair pair = make_pair();
  const auto chunk = chunk_bytes();
  std::uint64_t seq = 0;
  for (auto _ : state) {
    std::thread writer([&] {
      for (int i = 0; i < kChunksPerBatch; ++i) {
        if (!write_ipc_frame(pair.client, output_envelope(1, seq++, chunk))) std::abort();
      }
    });
    read_batch(pair.server, state);
    writer.join();
  }
  state.SetBytesProcessed(state.iterations() * kChunksPerBatch * kChunk);
}
BENCHMARK(OutputEnvelopeRoundTrip)->UseRealTime()->Unit(benchmark::kMillisecond);

void OutputFrameFastPath(benchmark::State& state) {
  Pair pair = make_pair();
  const auto chunk = chunk_bytes();
  std::uint64_t seq = 0;
  for (auto _ : state) {
    std::thread writer([&] {
      std::string frame;
      for (int i = 0; i < kChunksPerBatch; ++i) {
        frame.clear();
        if (!append_output_frame(frame, 1, seq++, chunk)) std::abort();
        if (!pair.client.write_all(frame)) std::abort();
      }
    });
    read_batch(pair.server, state);
    writer.join();
  }
  state.SetBytesProcessed(state.iterations() * kChunksPerBatch * kChunk);
}
BENCHMARK(OutputFrameFastPath)->UseRealTime()->Unit(benchmark::kMillisecond);

// The sender's share alone: one 8 KiB chunk to frame bytes, by the general envelope
// builder and by the output fast path.
void EncodeOutputEnvelope(benchmark::State& state) {
  const auto chunk = chunk_bytes();
  std::string frame;
  for (auto _ : state) {
    frame.clear();
    if (!append_frame(frame, output_envelope(1, 42, chunk))) std::abort();
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(state.iterations() * kChunk);
}
BENCHMARK(EncodeOutputEnvelope);

void EncodeOutputFastPath(benchmark::State& state) {
  const auto chunk = chunk_bytes();
  std::string frame;
  for (auto _ : state) {
    frame.clear();
    if (!append_output_frame(frame, 1, 42, chunk)) std::abort();
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(state.iterations() * kChunk);
}
BENCHMARK(EncodeOutputFastPath);

// The receiver's share alone: one frame body to the chunk's bytes.
void DecodeOutputEnvelope(benchmark::State& state) {
  const std::string body = encode_envelope(output_envelope(1, 42, chunk_bytes()));
  for (auto _ : state) {
    auto envelope = decode_envelope(body);
    auto event = decode_payload<OutputEvent>(std::move(envelope->payload));
    auto bytes = decode_b64(event->data_b64);
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetBytesProcessed(state.iterations() * kChunk);
}
BENCHMARK(DecodeOutputEnvelope);

// The broker's side of bulk input: a request whose one large field is Base64 text.
void DecodeBulkRequest(benchmark::State& state) {
  std::vector<std::byte> data(48 * 1024);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::byte>(i * 13 + 5);
  Json payload = Json::object();
  payload["session_id"] = 7;
  payload["data_b64"] = encode_b64(data);
  const std::string text = payload["data_b64"].get<std::string>();
  const std::string body = encode_envelope(Envelope::make("input", std::move(payload)));
  for (auto _ : state) {
    auto envelope = decode_envelope(body);
    if (!envelope) {
      state.SkipWithError("parse failed");
      return;
    }
    benchmark::DoNotOptimize(envelope->payload["data_b64"].get_ref<const std::string&>().data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(DecodeBulkRequest);

// An envelope body whose payload is {"k0":0,"k1":1,...}, at most MAX_FRAME_LEN bytes.
std::string small_keys_body(std::size_t keys) {
  std::string body = R"({"protocol_version":1,"kind":"x","payload":{)";
  for (std::size_t i = 0; i < keys; ++i) {
    std::string entry = fmt::format("{}\"k{}\":0", i == 0 ? "" : ",", i);
    if (body.size() + entry.size() + 2 > MAX_FRAME_LEN) break;
    body += entry;
  }
  body += "}}";
  return body;
}

void ParseSmallKeys(benchmark::State& state) {
  const std::string body = small_keys_body(static_cast<std::size_t>(state.range(0)));
  std::size_t keys = 0;
  for (auto _ : state) {
    auto envelope = decode_envelope(body);
    if (!envelope) {
      state.SkipWithError("parse failed");
      return;
    }
    keys = envelope->payload.size();
  }
  state.counters["keys"] = static_cast<double>(keys);
  state.counters["body_MiB"] = static_cast<double>(body.size()) / (1024.0 * 1024.0);
}
BENCHMARK(ParseSmallKeys)->Arg(20000)->Arg(40000)->Arg(10'000'000)->Unit(benchmark::kMillisecond);

void OrderedJsonParseSmallKeys(benchmark::State& state) {
  const std::string body = small_keys_body(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(body));
}
BENCHMARK(OrderedJsonParseSmallKeys)->Arg(20000)->Arg(40000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vyr::proto

BENCHMARK_MAIN();
