// The lock that serialises, within this process, every read-change-write of the identity
// folder's store files (subnet.json, roster.json, peer-addrs.json).
//
// The stores keep nothing in memory, so two writers that each load, change and save would
// lose whichever change was saved first. A writer takes this lock, loads afresh, applies
// its change and saves, and releases: it is held only around that short file work, never
// across network waits, and nothing else is taken while it is held.
#pragma once

#include <mutex>

namespace vyr::store {

std::mutex& identity_store_lock();

}  // namespace vyr::store
