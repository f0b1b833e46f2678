#pragma once

#include "web/context.hpp"
#include "web/router.hpp"
#include "web/turns.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstddef>

namespace tally::server {

// What a streamed reply may hold at once, for the reply budget: its head
// and two pieces, the one on its way to the socket and the next being made.
inline constexpr std::size_t kStreamedReplyBytes = 512 * 1024;

// The turn that `route` wants `request` to hold (see RouteOptions::turns),
// waited for without blocking the thread; an empty Held when it wants none.
boost::asio::awaitable<web::Turns::Held> awaitTurn(const web::Route* route, const http::Request& request);

// Sends the reply of `context`, whose body goes on in response.stream: the
// head without a length, then response.body, then each piece as the stream
// makes it, on `workers` (it may read the store), the next made while the
// last is written. HTTP/1.1 gets chunked transfer coding, HTTP/1.0 a body
// that ends with the connection. A stream that fails cuts the reply: the
// connection closes without the last chunk (HTTP/1.0: with a reset), and
// the reason goes under the request's log line. `writeTimeout` bounds each
// wait for the socket to take more, not a piece's write. Completes the context; gives whether the connection
// may serve another request.
boost::asio::awaitable<bool> sendStreamed(
    boost::beast::tcp_stream& stream, web::Context& context,
    const boost::beast::http::request<boost::beast::http::string_body>& req, bool close,
    boost::asio::thread_pool& workers, std::chrono::milliseconds writeTimeout);

}  // namespace tally::server
