// The host's persistent identity: one Ed25519 secret key in the home's identity folder.
// The endpoint is bound with it and the seed-proof exchange names it, so a host keeps the
// same endpoint id across restarts and peers keep recognising it.
//
// The key is made once, on the first start, and written owner-only (0600, in a 0700
// folder). A key file that exists but cannot be read or decoded is an error: replacing it
// would silently give this machine a new identity and cut it off from its peers.
#pragma once

#include <string_view>

#include "base/io_error.h"
#include "store/identity.h"
#include "store/nidet.h"

namespace vyr::nethost {

inline constexpr std::string_view kNodeKeyFileName = "node.key";

// The key in `identity_folder`/node.key, made and stored there when the file is missing.
Result<store::SigningKey> load_or_create_node_key(const store::Path& identity_folder);

}  // namespace vyr::nethost
