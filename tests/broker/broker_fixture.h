// A broker bound on a fresh socket name and served on its own thread, for one test.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "broker/broker.h"
#include "broker/test_client.h"
#include "platform/process_sample.h"

namespace vyr::broker::testing {

// The process id keeps test programs running side by side apart, and the counter does the same for
// calls within one program.
inline std::string unique_name(const char* what) {
  static std::atomic<int> counter{0};
  return std::string("vyr-") + what + "-" + std::to_string(platform::current_process_id()) + "-" +
         std::to_string(counter.fetch_add(1));
}

class BrokerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = unique_name("broker");
    dir_ = std::filesystem::temp_directory_path() / name_;
    std::filesystem::create_directories(dir_);
    // Binding on the test's own thread lets a failure end SetUp here, and the test body is then
    // skipped.
    auto bound = BrokerServer::bind(name_, dir_ / "effects.log", nullptr);
    ASSERT_TRUE(bound) << bound.error().text();
    broker_ = *bound;
    // The thread holds its own reference, so the server object lives as long as serve runs.
    server_ = std::thread([broker = broker_] { (void)BrokerServer::serve(broker); });
  }
  // Runs even when SetUp failed, hence the checks for a null broker and a thread never started.
  // Accepting has to stop before the join, which waits for serve to return.
  void TearDown() override {
    if (broker_) broker_->stop_accepting();
    if (server_.joinable()) server_.join();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::unique_ptr<TestClient> client(bool hello = true) {
    return std::make_unique<TestClient>(name_, hello);
  }

  // Spawns `sh` (or `program`) and returns its session id.
  static std::uint64_t spawn(TestClient& c, const std::string& program = "sh",
                             const Json& args = Json::array(), const std::string& endpoint = "") {
    c.send("spawn", Json{{"program", program},
                         {"args", args},
                         {"rows", 24},
                         {"cols", 80},
                         {"endpoint", endpoint}});
    return c.wait_for("spawned")["payload"]["session_id"].get<std::uint64_t>();
  }

  // Sends text as keyboard input, encoded in base64 by hand and without waiting for a reply. Three
  // bytes become four characters of six bits each: "ls" and a newline are 6C 73 0A, which gives
  // bHMK. The casts to unsigned char keep bytes above 7F from spreading their sign bit over the
  // others.
  static void type(TestClient& c, std::uint64_t sid, const std::string& text) {
    static const char* alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string b64;
    std::size_t i = 0;
    for (; i + 2 < text.size(); i += 3) {
      std::uint32_t v = (std::uint32_t(static_cast<unsigned char>(text[i])) << 16) |
                        (std::uint32_t(static_cast<unsigned char>(text[i + 1])) << 8) |
                        static_cast<unsigned char>(text[i + 2]);
      for (int s = 18; s >= 0; s -= 6) b64 += alphabet[(v >> s) & 63];
    }
    // One or two bytes are left over. They are padded with zero bits and the text is filled up
    // with equals signs: "hi" gives aGk= and "h" gives aA==.
    if (i < text.size()) {
      std::uint32_t v = std::uint32_t(static_cast<unsigned char>(text[i])) << 16;
      if (i + 1 < text.size()) v |= std::uint32_t(static_cast<unsigned char>(text[i + 1])) << 8;
      b64 += alphabet[(v >> 18) & 63];
      b64 += alphabet[(v >> 12) & 63];
      b64 += i + 1 < text.size() ? alphabet[(v >> 6) & 63] : '=';
      b64 += '=';
    }
    c.send("input", Json{{"session_id", sid}, {"data_b64", b64}});
  }

  // The "sessions" reply's list, read past any events.
  static Json sessions(TestClient& c) {
    c.send("sessions");
    return c.wait_for("sessions-reply")["payload"]["sessions"];
  }

  std::string name_;
  std::filesystem::path dir_;
  std::shared_ptr<BrokerServer> broker_;
  std::thread server_;
};

}  // namespace vyr::broker::testing
