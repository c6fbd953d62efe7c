// The endpoint address's JSON form and the lookups that resolve an id alone.
#include "net/endpoint_addr.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <gtest/gtest.h>

#include "net/lookup.h"
#include "platform/temp_dir.h"
#include "store/atomic.h"
#include "store/peeraddrs.h"

namespace vyr::net {
namespace {

// Each call makes a fresh key pair and keeps only its public half, so two ids in one test differ
// and both pass the check that an id is a real curve point.
EndpointId new_id() {
  return store::generate_signing_key().verifying_key();
}

TEST(EndpointAddrTest, TheJsonFormRoundTripsEveryKindInAStableOrder) {
  const EndpointId id = new_id();
  const std::string hex = endpoint_id_hex(id);
  // Five entries go in, shuffled by kind and with the IPv4 address given twice, so the test sees
  // both the sorting and the dropping of repeats.
  const std::string text = R"({"id":")" + hex +
                           R"(","addrs":[{"Custom":{"id":7,"data":[1,2]}},{"Ip":"[::1]:9"},)"
                           R"({"Ip":"127.0.0.1:4433"},{"Relay":"https://relay.example/"},)"
                           R"({"Ip":"127.0.0.1:4433"}]})";
  auto addr = endpoint_addr_from_text(text);
  ASSERT_TRUE(addr) << addr.error().message;
  EXPECT_EQ(addr->id, id);
  EXPECT_EQ(addr->addrs.size(), 4u);  // the repeated entry counts once
  // The comparison is of the exact text: "id" before "addrs", no spaces, and the entries sorted by
  // kind whatever order they came in. Relay comes first, then the Ip entries with IPv4 ahead of
  // IPv6, then Custom.
  EXPECT_EQ(endpoint_addr_to_text(*addr),
            R"({"id":")" + hex +
                R"(","addrs":[{"Relay":"https://relay.example/"},{"Ip":"127.0.0.1:4433"},)"
                R"({"Ip":"[::1]:9"},{"Custom":{"id":7,"data":[1,2]}}]})");
  // This second parse starts from the sorted text, not the shuffled one, so equality shows that
  // neither the input order nor the repeat left a trace in the value.
  auto again = endpoint_addr_from_text(endpoint_addr_to_text(*addr));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *addr);
}

TEST(EndpointAddrTest, MalformedValuesAreRefusedWithAClearText) {
  const std::string hex = endpoint_id_hex(new_id());
  // The id's one form is lower case: the same key in capitals, whole or in part, is not it.
  const auto capital = [](char c) { return static_cast<char>(std::toupper(c)); };
  std::string upper = hex;
  std::transform(upper.begin(), upper.end(), upper.begin(), capital);
  std::string one_capital = hex;
  const auto letter = one_capital.find_first_of("abcdef");
  one_capital[letter] = capital(one_capital[letter]);
  // Each row breaks one rule and leaves the rest of the text well formed, so the expected message
  // does not hang on the order of the checks. Dropping one digit and adding "g" keeps the length
  // at 64, so only the character is wrong. Port 70000 is above 65535, "::1:5" lacks the brackets
  // that part an IPv6 address from its port, "localhost" is a name and not an address, and 256 is
  // one more than a byte holds.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {R"([])", "endpoint address must be an object"},
      {R"({"addrs":[]})", "missing field `id` in endpoint address"},
      {R"({"id":")" + hex + R"("})", "missing field `addrs` in endpoint address"},
      {R"({"id":")" + hex + R"(","addrs":[],"x":1})", "unknown field `x` in endpoint address"},
      {R"({"id":"abc","addrs":[]})", "endpoint id must be 64 hexadecimal characters"},
      {R"({"id":")" + upper + R"(","addrs":[]})", "endpoint id must be 64 hexadecimal characters"},
      {R"({"id":")" + one_capital + R"(","addrs":[]})",
       "endpoint id must be 64 hexadecimal characters"},
      {R"({"id":")" + hex.substr(1) + R"(g","addrs":[]})",
       "endpoint id must be 64 hexadecimal characters"},
      {R"({"id":7,"addrs":[]})", "endpoint id must be a string"},
      {R"({"id":")" + hex + R"(","addrs":{}})", "`addrs` must be an array"},
      {R"({"id":")" + hex + R"(","addrs":[{"Ip":"localhost:1"}]})",
       "invalid socket address \"localhost:1\""},
      {R"({"id":")" + hex + R"(","addrs":[{"Ip":"1.2.3.4:70000"}]})",
       "invalid socket address \"1.2.3.4:70000\""},
      {R"({"id":")" + hex + R"(","addrs":[{"Ip":"::1:5"}]})", "invalid socket address \"::1:5\""},
      {R"({"id":")" + hex + R"(","addrs":[{"Tor":"x"}]})",
       "unknown transport address kind \"Tor\""},
      {R"({"id":")" + hex + R"(","addrs":[{"Ip":"1.2.3.4:5","Relay":"u"}]})",
       "a transport address must be an object with exactly one of \"Relay\", \"Ip\", \"Custom\""},
      {R"({"id":")" + hex + R"(","addrs":[{"Custom":{"id":-1,"data":[]}}]})",
       "\"Custom\" \"id\" must be an unsigned 64-bit number"},
      {R"({"id":")" + hex + R"(","addrs":[{"Custom":{"id":1,"data":[256]}}]})",
       "\"Custom\" \"data\" must be an array of bytes"},
  };
  // Messages are compared whole, so a change of wording in the parser must be made here too. The
  // row's text is printed on failure, since the rows have no names.
  for (const auto& c : cases) {
    auto addr = endpoint_addr_from_text(c.text);
    ASSERT_FALSE(addr) << c.text;
    EXPECT_EQ(addr.error().message, c.error) << c.text;
  }
}

TEST(EndpointAddrTest, AnIdThatIsNoPublicKeyIsRefused) {
  // y = 2 has no x on the curve.
  std::string hex = "02" + std::string(62, '0');
  // The key is 32 bytes with the lowest first, so "02" and 62 zeros encode y = 2. At 2 + 62 = 64
  // hexadecimal characters it passes the checks of length and digits, and only the decoding of the
  // curve point can refuse it.
  auto id = endpoint_id_from_hex(hex);
  ASSERT_FALSE(id);
  // Only the start is compared, which leaves the message free to go on with details.
  EXPECT_TRUE(id.error().message.starts_with("endpoint id is not an Ed25519 public key"));
}

TEST(LookupTest, TheDirectoryLookupFindsWhatAnEndpointPublished) {
  auto dir = platform::TempDir::create("vyr-lookup-");
  ASSERT_TRUE(dir);
  // The test does not create the "endpoints" folder: publishing has to succeed although only its
  // parent exists.
  DirectoryLookup lookup(dir->path() / "endpoints");
  EndpointAddr own = EndpointAddr::id_only(new_id());
  own.addrs.insert(*IpSocketAddr::parse("127.0.0.1:5000"));
  ASSERT_TRUE(lookup.publish(own));
  EXPECT_EQ(lookup.lookup(own.id), own);
  // An id nobody published gives an empty result, the same answer a withdrawn id gives below.
  EXPECT_FALSE(lookup.lookup(new_id()));
  lookup.withdraw(own.id);
  EXPECT_FALSE(lookup.lookup(own.id));
}

#if !defined(_WIN32)
// Only the publishing user's processes read the folder: no other user learns where an
// endpoint listens, or rewrites it. (Windows reads no modes: its owner-only lists are checked
// by the platform's own tests.)
TEST(LookupTest, TheDirectoryLookupsFolderAndFilesAdmitTheOwnerAlone) {
  namespace fs = std::filesystem;
  auto dir = platform::TempDir::create("vyr-lookup-");
  ASSERT_TRUE(dir);
  DirectoryLookup lookup(dir->path() / "endpoints");
  const EndpointAddr own = EndpointAddr::id_only(new_id());
  ASSERT_TRUE(lookup.publish(own));
  const fs::path file = dir->path() / "endpoints" / (endpoint_id_hex(own.id) + ".json");
  // The mask keeps the nine read, write and execute bits and drops the set-id and sticky bits,
  // which a folder may take over from its parent. What remains must be exactly 0700 for the folder
  // and 0600 for the file.
  EXPECT_EQ(fs::status(dir->path() / "endpoints").permissions() & fs::perms::all,
            fs::perms::owner_all);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}
#endif

TEST(LookupTest, ThePeerAddressLookupReadsTheStoreAndSkipsEntriesOfAnotherId) {
  auto dir = platform::TempDir::create("vyr-lookup-");
  ASSERT_TRUE(dir);
  const auto file = dir->path() / "peer-addrs.json";
  EndpointAddr peer = EndpointAddr::id_only(new_id());
  peer.addrs.insert(*IpSocketAddr::parse("[::1]:7000"));
  const EndpointId liar = new_id();
  // The file is written through the store's own function, not the lookup, so the test also ties
  // the two to one file format and to the lower-case hexadecimal id as the key.
  ASSERT_TRUE(store::record_peer_addr(file, endpoint_id_hex(peer.id), endpoint_addr_to_json(peer)));
  // An entry filed under one id that names another is not believed.
  ASSERT_TRUE(store::record_peer_addr(file, endpoint_id_hex(liar), endpoint_addr_to_json(peer)));
  PeerAddrsLookup lookup(file);
  // The good entry is still found with the mismatched one beside it in the same file: a bad entry
  // is skipped by itself and does not spoil the rest.
  EXPECT_EQ(lookup.lookup(peer.id), peer);
  EXPECT_FALSE(lookup.lookup(liar));
}

TEST(LookupTest, AnAddressWithoutAnIpAddressAndNoLookupHitHasNoDirectAddress) {
  const EndpointId id = new_id();
  EndpointAddr relay_only = EndpointAddr::id_only(id);
  relay_only.addrs.insert(RelayUrl{"https://relay.example/"});
  // A null lookup means there is nowhere else to ask, so the relay entry alone must end in an
  // error and not in an empty list. The error names the id, the one thing known about the peer.
  auto ips = direct_addrs_for(relay_only, nullptr);
  ASSERT_FALSE(ips);
  EXPECT_EQ(ips.error(), "no direct address for " + endpoint_id_hex(id));
}

}  // namespace
}  // namespace vyr::net
