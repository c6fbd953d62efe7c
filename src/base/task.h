// The type of an asynchronous step: an asio C++20 coroutine (see base/runtime.h).
#pragma once

#include <asio/awaitable.hpp>

namespace vyr {

template <class T>
using Task = asio::awaitable<T>;

}  // namespace vyr
