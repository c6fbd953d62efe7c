// A translator for tests, built once per behaviour (VYR_TRANSLATOR_MODE), since the broker
// starts a translator without arguments.
//
//   typist  types each job's text, then "enter", then commits; a job ending in "#hold"
//           waits for an "input" notice before "enter" and the commit
//   mute    reads its input and never answers
//   deaf    never reads its input
//   quitter exits at once
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace {

constexpr std::string_view kMode = VYR_TRANSLATOR_MODE;
// A translator left behind by a failed test must not live on for ever.
constexpr unsigned kLifeLimitSeconds = 120;

void emit(const nlohmann::json& command) {
  std::cout << command.dump() << '\n' << std::flush;
}

void typist() {
  std::string line;
  while (std::getline(std::cin, line)) {
    auto message = nlohmann::json::parse(line, nullptr, false);
    if (!message.is_object() || message.value("type", "") != "event") continue;
    std::string job = message.value("envelope", "");
    emit({{"text", job}});
    if (job.ends_with("#hold")) {
      while (std::getline(std::cin, line)) {
        auto notice = nlohmann::json::parse(line, nullptr, false);
        if (notice.is_object() && notice.value("type", "") == "input") break;
      }
    }
    emit({{"key", "enter"}});
    emit({{"commit", true}});
  }
}

}  // namespace

int main() {
  ::alarm(kLifeLimitSeconds);
  if (kMode == "typist") {
    typist();
  } else if (kMode == "mute") {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
  } else if (kMode == "deaf") {
    for (;;) ::pause();
  }
  return 0;
}
