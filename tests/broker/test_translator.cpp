// A translator for tests. The broker starts a translator without arguments, so the one
// object is linked once per behaviour, and the program's file name ("…_<mode>") picks it.
//
//   typist  types each job's text, then "enter", then commits; a job ending in "#hold"
//           waits for an "input" notice before "enter" and the commit
//   mute    reads its input and never answers
//   deaf    never reads its input
//   quitter exits at once
//   flooder commits its first job at once, then writes 5,000 lines of text after the
//           commit and, once they are all written, creates a file named after its endpoint
//           in the temporary directory; later jobs it types as the typist does
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace {

// The behaviour named at the end of this program's own file name.
std::string mode_of_this_program() {
  std::error_code ec;
  std::string name = std::filesystem::read_symlink("/proc/self/exe", ec).filename().string();
  return name.substr(name.rfind('_') + 1);
}
// A translator left behind by a failed test must not live on for ever.
constexpr unsigned kLifeLimitSeconds = 120;

void emit(const nlohmann::json& command) {
  std::cout << command.dump() << '\n' << std::flush;
}

// Types a job's text, then Enter, then commits.
void type_job(const std::string& job) {
  emit({{"text", job}});
  emit({{"key", "enter"}});
  emit({{"commit", true}});
}

void flooder() {
  constexpr int kFloodLines = 5000;
  std::string line;
  std::string endpoint;
  bool flooded = false;
  while (std::getline(std::cin, line)) {
    auto message = nlohmann::json::parse(line, nullptr, false);
    if (!message.is_object()) continue;
    const std::string type = message.value("type", "");
    if (type == "init") endpoint = message.value("endpoint_id", "");
    if (type != "event") continue;
    if (flooded) {
      type_job(message.value("envelope", ""));
      continue;
    }
    emit({{"commit", true}});
    for (int i = 0; i < kFloodLines; ++i) std::cout << R"({"text":"S"})" << '\n';
    std::cout << std::flush;
    std::ofstream(std::filesystem::temp_directory_path() / endpoint) << "flooded\n";
    flooded = true;
  }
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
  const std::string mode = mode_of_this_program();
  if (mode == "typist") {
    typist();
  } else if (mode == "mute") {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
  } else if (mode == "flooder") {
    flooder();
  } else if (mode == "deaf") {
    for (;;) ::pause();
  }
  return 0;
}
