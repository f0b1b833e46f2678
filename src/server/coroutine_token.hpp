#pragma once

// What the server's coroutines share: the short name of Boost.Asio, and the
// completion token that gives an operation's error code as a value (in a
// tuple with its results) instead of throwing it.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tally::server {

namespace asio = boost::asio;

inline constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace tally::server
