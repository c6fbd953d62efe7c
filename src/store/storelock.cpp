/*
 * Keeps one process-wide mutex, created on the first call and shared afterwards.
 */
#include "store/storelock.h"

namespace vyr::store {

std::mutex& identity_store_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace vyr::store
