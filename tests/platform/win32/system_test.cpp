// The Windows backend's reads of the system: machine GUID, computer name, temporary
// folder, environment.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "base/env.h"
#include "platform/computer_name.h"
#include "platform/machine_guid.h"
#include "platform/process_env.h"
#include "platform/temp_dir.h"
#include "support/wine.h"

namespace vyr::platform {
namespace {

TEST(MachineGuid, IsTheRegistrysGuidText) {
  auto guid = machine_guid();
  ASSERT_TRUE(guid) << "HKLM\\SOFTWARE\\Microsoft\\Cryptography has no MachineGuid";
  // regex_match compares the whole text, so braces around the GUID, a line end or a trailing NUL
  // would fail as well as a wrong digit count.
  static const std::regex kGuid("[0-9a-fA-F]{8}(-[0-9a-fA-F]{4}){3}-[0-9a-fA-F]{12}");
  EXPECT_TRUE(std::regex_match(*guid, kGuid)) << *guid;
  EXPECT_EQ(machine_guid(), guid);  // read afresh, the same
  EXPECT_TRUE(machine_guid_files().empty());
}

TEST(ComputerName, IsTheNameEveryProcessSeesInComputerName) {
  auto name = node_name();
  ASSERT_TRUE(name);
  EXPECT_FALSE(name->empty());
  // Compares two optionals. As name is known to hold a value by now, a missing variable fails too.
  EXPECT_EQ(env_var("COMPUTERNAME"), name);
}

TEST(TempDir, MakesUniqueFoldersRemovedWithTheirContents) {
  // Copied out of the block because the folder objects, and with them the folders, end at its
  // closing brace.
  std::filesystem::path kept;
  {
    auto first = TempDir::create("vyr-test-");
    auto second = TempDir::create("vyr-test-");
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->path(), second->path());
    EXPECT_TRUE(std::filesystem::is_directory(first->path()));
    // rfind limited to position 0 is a test for the prefix; the unique part follows it.
    EXPECT_EQ(first->path().filename().wstring().rfind(L"vyr-test-", 0), 0u);
    std::filesystem::create_directory(first->path() / "sub");
    // The stream is a temporary and closes at the end of this statement. A file still open could
    // keep Windows from deleting the folder. Having it in a subfolder means that the removal must
    // go down the tree.
    std::ofstream(first->path() / "sub" / "file") << "x";
    kept = first->path();
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(ProcessEnv, SetValuesAreSeenByTheLookupInUtf8) {
  ASSERT_TRUE(set_env_var("VYR_TEST_SET", "caf\xC3\xA9"));
  EXPECT_EQ(env_var("VYR_TEST_SET"), "caf\xC3\xA9");
  wchar_t wide[16] = {};
  // The call returns the length without the terminator: four UTF-16 units, although the value was
  // given as five UTF-8 bytes.
  ASSERT_EQ(GetEnvironmentVariableW(L"VYR_TEST_SET", wide, 16), 4u);
  EXPECT_EQ(std::wstring(wide), L"caf\u00e9");
  // The byte FF occurs nowhere in valid UTF-8, so there is no wide text this value could be
  // converted to.
  auto bad = set_env_var("VYR_TEST_SET", "bad \xFF");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::InvalidInput);
}

// The tree runs in a wine prefix set to report Windows 10, the version the pseudo console
// needs; on Windows the check holds by itself.
TEST(Platform, ReportsWindows10OrLater) {
  using GetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
  // RtlGetVersion reports the real version, whereas GetVersionEx may report an older one to a
  // program whose manifest does not name the newer system. It is looked up at run time, so no
  // import library is needed.
  auto get = reinterpret_cast<GetVersion>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  ASSERT_NE(get, nullptr);
  OSVERSIONINFOW info{};
  // The size has to be set before the call, since it tells the function which form of the
  // structure it is filling.
  info.dwOSVersionInfoSize = sizeof info;
  ASSERT_EQ(get(&info), 0);
  EXPECT_GE(info.dwMajorVersion, 10u);
}

}  // namespace
}  // namespace vyr::platform
