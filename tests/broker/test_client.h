// A client for the broker tests that speaks the wire format on its own (nlohmann JSON and
// 4-byte big-endian lengths), so the tests check the broker's bytes against an encoder
// and decoder that are not the broker's.
//
// A reader thread turns incoming frames into JSON envelopes on a channel; tests wait on
// that channel with generous bounds, never on fixed sleeps. `pause_reading` stops taking
// bytes off the socket, so a test can play a client that stopped reading. A frame longer
// than the protocol allows ends the stream, as it does for every conforming client.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/channel.h"
#include "platform/local_socket.h"

namespace vyr::broker::testing {

using Json = nlohmann::json;
using namespace std::chrono_literals;

inline constexpr auto kWait = std::chrono::seconds(30);
// The largest frame body a conforming reader accepts; a longer one ends its connection.
inline constexpr std::uint32_t kMaxFrameBody = 16 * 1024 * 1024;

inline std::string frame_of(const std::string& body) {
  std::string out(4, '\0');
  auto n = static_cast<std::uint32_t>(body.size());
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
  return out + body;
}

inline std::string envelope_frame(const std::string& kind, const Json& payload) {
  return frame_of(Json{{"protocol_version", 1}, {"kind", kind}, {"payload", payload}}.dump());
}

class TestClient {
 public:
  // Connects and, unless told otherwise, sends the hello.
  explicit TestClient(const std::string& name, bool hello = true) {
    auto stream = platform::LocalStream::connect(name);
    if (!stream) throw std::runtime_error("connect: " + stream.error().text());
    auto [receive, send] = std::move(*stream).split();
    send_.emplace(std::move(send));
    auto [tx, rx] = unbounded_channel<Json>();
    events_.emplace(std::move(rx));
    reader_ = std::thread([this, receive = std::move(receive), tx = std::move(tx)]() mutable {
      read_loop(receive, tx);
    });
    if (hello) send_raw(envelope_frame("hello", Json{{"protocol_version", 1}, {"role", "brain"}}));
  }
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;
  ~TestClient() {
    send_->shutdown();
    resume_reading();
    reader_.join();
  }

  void send_raw(const std::string& bytes) { (void)send_->write_all(bytes); }
  void send(const std::string& kind, const Json& payload = nullptr) {
    send_raw(envelope_frame(kind, payload));
  }
  void close() { send_->shutdown(); }
  // Stops sending but goes on reading: a half-close.
  void finish() { send_->finish(); }

  // The next envelope, {"kind": "<eof>"} once the stream has ended, none after `within`.
  // Envelopes an earlier `wait_for` passed over without a list to put them in come first.
  std::optional<Json> next(std::chrono::milliseconds within = kWait) {
    if (!pending_.empty()) {
      Json first = std::move(pending_.front());
      pending_.pop_front();
      return first;
    }
    return receive(within);
  }

  // Reads until an envelope of `kind` arrives. What came before goes to `skipped` when
  // given; otherwise it stays for later reads, so no event is ever lost to a test.
  Json wait_for(const std::string& kind, std::vector<Json>* skipped = nullptr,
                std::chrono::milliseconds within = kWait) {
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if ((*it)["kind"] != kind) continue;
      Json found = std::move(*it);
      auto before_end = it;
      if (skipped) {
        for (auto p = pending_.begin(); p != before_end; ++p) skipped->push_back(std::move(*p));
        pending_.erase(pending_.begin(), std::next(it));
      } else {
        pending_.erase(it);
      }
      return found;
    }
    if (skipped) {
      for (Json& p : pending_) skipped->push_back(std::move(p));
      pending_.clear();
    }
    auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) throw std::runtime_error("timed out waiting for " + kind);
      auto got = receive(left);
      if (!got) throw std::runtime_error("timed out waiting for " + kind);
      if ((*got)["kind"] == kind) return *got;
      if ((*got)["kind"] == "<eof>") throw std::runtime_error("stream ended waiting for " + kind);
      if (skipped) {
        skipped->push_back(std::move(*got));
      } else {
        pending_.push_back(std::move(*got));
      }
    }
  }

 private:
  // The next envelope off the socket; every output event is noted once, here.
  std::optional<Json> receive(std::chrono::milliseconds within) {
    auto got = events_->recv_timeout(within);
    if (!got) {
      if (got.error() == RecvError::Disconnected) return Json{{"kind", "<eof>"}};
      return std::nullopt;
    }
    note(*got);
    return std::move(*got);
  }

 public:
  // Reads until the seat's output, decoded, contains `text`.
  std::string wait_output(const std::string& text, std::chrono::milliseconds within = kWait) {
    auto deadline = std::chrono::steady_clock::now() + within;
    while (output_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) throw std::runtime_error("timed out waiting for output " + text);
      auto got = next(left);
      if (!got) throw std::runtime_error("timed out waiting for output " + text);
      if ((*got)["kind"] == "<eof>") throw std::runtime_error("stream ended waiting for " + text);
    }
    return output_;
  }

  // True when nothing arrives for `quiet`; used only where a test must show an absence.
  bool nothing_within(std::chrono::milliseconds quiet) { return !next(quiet).has_value(); }

  // Every "output" seq seen, in arrival order, and the decoded bytes.
  const std::vector<std::uint64_t>& output_seqs() const { return seqs_; }
  const std::string& output_text() const { return output_; }

  void pause_reading() {
    std::lock_guard lock(gate_mutex_);
    paused_ = true;
  }
  void resume_reading() {
    {
      std::lock_guard lock(gate_mutex_);
      paused_ = false;
    }
    gate_.notify_all();
  }

  static std::string decode_b64(const std::string& text) {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
      if (c == '=') break;
      auto pos = alphabet.find(c);
      if (pos == std::string::npos) throw std::runtime_error("bad base64");
      acc = (acc << 6) | static_cast<std::uint32_t>(pos);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out.push_back(static_cast<char>((acc >> bits) & 0xff));
      }
    }
    return out;
  }

 private:
  void note(const Json& envelope) {
    if (envelope["kind"] != "output") return;
    seqs_.push_back(envelope["payload"]["seq"].get<std::uint64_t>());
    output_ += decode_b64(envelope["payload"]["data_b64"].get<std::string>());
  }

  void wait_gate() {
    std::unique_lock lock(gate_mutex_);
    gate_.wait(lock, [&] { return !paused_; });
  }

  void read_loop(platform::RecvHalf& receive, Sender<Json>& tx) {
    std::string buffer;
    std::vector<std::byte> chunk(64 * 1024);
    for (;;) {
      wait_gate();
      auto n = receive.read(chunk);
      if (!n || *n == 0) return;
      buffer.append(reinterpret_cast<const char*>(chunk.data()), *n);
      for (;;) {
        if (buffer.size() < 4) break;
        auto b = [&](int i) {
          return static_cast<std::uint32_t>(static_cast<unsigned char>(buffer[i]));
        };
        std::uint32_t len = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
        // Read as every conforming client reads: a frame over the limit ends the stream.
        if (len > kMaxFrameBody) return;
        if (buffer.size() < 4 + std::size_t{len}) break;
        auto body = buffer.substr(4, len);
        buffer.erase(0, 4 + std::size_t{len});
        if (!tx.send(Json::parse(body))) return;
      }
    }
  }

  std::optional<platform::SendHalf> send_;
  std::optional<Receiver<Json>> events_;
  std::thread reader_;
  std::mutex gate_mutex_;
  std::condition_variable gate_;
  bool paused_ = false;
  std::vector<std::uint64_t> seqs_;
  std::string output_;
  std::deque<Json> pending_;
};

// Standard Base64 with padding, written here apart from the protocol's own codec so the
// tests check the broker against an independent encoder.
inline std::string b64(const std::string& text) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < text.size(); i += 3) {
    std::uint32_t v = (std::uint32_t(static_cast<unsigned char>(text[i])) << 16) |
                      (std::uint32_t(static_cast<unsigned char>(text[i + 1])) << 8) |
                      static_cast<unsigned char>(text[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
  }
  if (i < text.size()) {
    std::uint32_t v = std::uint32_t(static_cast<unsigned char>(text[i])) << 16;
    if (i + 1 < text.size()) v |= std::uint32_t(static_cast<unsigned char>(text[i + 1])) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < text.size() ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace vyr::broker::testing
