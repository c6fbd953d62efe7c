/*
 * Works out paths under the home directory from environment variables and endpoint names. The
 * fixed paths go through under_home, which asks home_dir each time and passes its error on. A
 * seat's folder is found by checking the name, classifying it by its ending, deriving or accepting
 * a base name, checking that too, and joining the pieces. The name checks must stay ahead of the
 * joins, since they keep the result within the given vantry folder.
 */
#include "store/nidet.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/env.h"
#include "base/record.h"

namespace vyr::store {

namespace {

constexpr const char* kHomeVar = "VYR_HOME";
constexpr const char* kLocalAppDataVar = "LOCALAPPDATA";
constexpr const char* kUserProfileVar = "USERPROFILE";
constexpr std::string_view kProductFolder = "vyr-core";

constexpr std::string_view kIdentityFolder = "identity";
constexpr std::string_view kVantryFolder = "vantry";
constexpr std::string_view kNestedFolder = "nested";

constexpr std::string_view kWorkerMark = "-w";
constexpr std::string_view kMorvelSuffix = "-morvel";

// A set, valid-Unicode, non-empty variable.
std::optional<std::string> non_empty_var(const char* name) {
  auto value = env_var(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// The parts must be relative, because appending an absolute path would replace the home instead of
// extending it. With a home of D:\h, the parts "identity" and "epoch" give D:\h\identity\epoch.
Result<Path> under_home(std::initializer_list<std::string_view> parts) {
  auto home = home_dir();
  if (!home) return home;
  Path out = std::move(*home);
  for (auto part : parts) out /= part;
  return out;
}

// Exactly one folder name: a separator would climb or descend, NUL would cut the name
// short at the operating system, and "." or ".." name another folder.
bool is_single_folder_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The length 4 is given explicitly because a view built from the bare literal would stop at the
  // NUL and leave it out of the set. The colon is refused because on Windows it can mark a drive
  // or a named stream.
  return name.find_first_of(std::string_view("\\/:\0", 4)) == std::string_view::npos;
}

Result<Path> refuse_name(std::string_view what, std::string_view name) {
  return fail(ErrorKind::InvalidInput,
              fmt::format("{} {} is not a single folder name", what, quote_text(name)));
}

}  // namespace

// LOCALAPPDATA wins when it is set and not empty; otherwise the same location is built from
// USERPROFILE. Only when neither serves does the call fail.
Result<Path> default_home_dir() {
  if (auto local = non_empty_var(kLocalAppDataVar)) return Path(*local) / kProductFolder;
  // No emptiness test here: an empty profile gives a relative home.
  if (auto profile = env_var(kUserProfileVar)) {
    return Path(*profile) / "AppData" / "Local" / kProductFolder;
  }
  return fail(ErrorKind::Other, std::string(kNoHomeDir));
}

Result<Path> home_dir() {
  // VYR_HOME is taken as the home itself, with no product folder added. An empty value counts as
  // unset.
  if (auto home = non_empty_var(kHomeVar)) return Path(*home);
  return default_home_dir();
}

Result<Path> identity_dir() {
  return under_home({kIdentityFolder});
}
Result<Path> epoch_path() {
  return under_home({kIdentityFolder, "epoch"});
}
Result<Path> roster_path() {
  return under_home({kIdentityFolder, "roster.json"});
}
Result<Path> subnet_path() {
  return under_home({kIdentityFolder, "subnet.json"});
}
Result<Path> peer_addrs_path() {
  return under_home({kIdentityFolder, "peer-addrs.json"});
}
Result<Path> vantry_dir() {
  return under_home({kVantryFolder});
}

bool has_worker_suffix(std::string_view name) {
  // Only the last mark counts: "a-w1-w2" is judged by "2" and passes, while "a-w1-wide" is judged
  // by "ide" and fails. "-w3" fails because nothing is left for a base.
  auto at = name.rfind(kWorkerMark);
  if (at == std::string_view::npos || at == 0) return false;
  auto digits = name.substr(at + kWorkerMark.size());
  return !digits.empty() &&
         std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
}

EndpointKind classify_endpoint_name(std::string_view name) {
  if (has_worker_suffix(name)) return EndpointKind::WorkerChild;
  // The name must be longer than the suffix, so "-morvel" alone is Plain. "a-w1-morvel" is a
  // MorvelChild, since "1-morvel" is not all digits.
  if (name.size() > kMorvelSuffix.size() && name.ends_with(kMorvelSuffix)) {
    return EndpointKind::MorvelChild;
  }
  return EndpointKind::Plain;
}

// The kind comes from the caller, so the name is tested against it again before it is cut. One
// level is removed at a time: "a-w1-w2" gives "a-w1", not "a".
std::optional<std::string> nesting_base(std::string_view name, EndpointKind kind) {
  switch (kind) {
    case EndpointKind::Plain:
      return std::nullopt;
    case EndpointKind::MorvelChild:
      if (!name.ends_with(kMorvelSuffix)) return std::nullopt;
      return std::string(name.substr(0, name.size() - kMorvelSuffix.size()));
    case EndpointKind::WorkerChild:
      if (!has_worker_suffix(name)) return std::nullopt;
      return std::string(name.substr(0, name.rfind(kWorkerMark)));
  }
  return std::nullopt;
}

Result<Path> session_dir_in(const Path& vantry, std::string_view name,
                            std::optional<std::string_view> base_override) {
  if (!is_single_folder_name(name)) return refuse_name("endpoint name", name);
  EndpointKind kind = classify_endpoint_name(name);
  // A plain name ignores base_override altogether.
  if (kind == EndpointKind::Plain) return vantry / name;
  std::string base = base_override ? std::string(*base_override)
                                   : nesting_base(name, kind).value_or(std::string());
  // A valid name can still yield a bad base: "..-w1" is one folder name, but its base is "..",
  // which would climb out of vantry. An override passes the same check. "seat-w2" gives
  // vantry/seat/nested/seat-w2.
  if (!is_single_folder_name(base)) return refuse_name("base name", base);
  return vantry / base / kNestedFolder / name;
}

Result<Path> session_dir(std::string_view name, std::optional<std::string_view> base_override) {
  auto vantry = vantry_dir();
  if (!vantry) return vantry;
  return session_dir_in(*vantry, name, base_override);
}

}  // namespace vyr::store
