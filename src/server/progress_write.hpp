#pragma once

// Writes whose timeout bounds the wait for progress, not the whole write.
//
// A reply of megabytes to a client on a slow line takes minutes, and that
// is no fault; a client that takes no byte for the timeout is one. So each
// step of these writes (one write to the socket, whatever it took) has the
// timeout anew: the reply fails only when the socket took nothing that long.

#include "server/coroutine_token.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <chrono>

namespace tally::server {

// Writes what `serializer` has left of its message (head and body).
template <class Body, class Fields>
asio::awaitable<boost::system::error_code> writeMessage(
    boost::beast::tcp_stream& stream, boost::beast::http::serializer<false, Body, Fields>& serializer,
    std::chrono::milliseconds timeout) {
  while (!serializer.is_done()) {
    stream.expires_after(timeout);
    auto [error, n] = co_await boost::beast::http::async_write_some(stream, serializer, kUseTuple);
    if (error) co_return error;
  }
  co_return boost::system::error_code{};
}

// Writes every byte of `buffers`.
template <class Buffers>
asio::awaitable<boost::system::error_code> writeBuffers(boost::beast::tcp_stream& stream,
                                                        const Buffers& buffers,
                                                        std::chrono::milliseconds timeout) {
  boost::beast::buffers_suffix<Buffers> rest(buffers);
  while (boost::beast::buffer_bytes(rest) != 0) {
    stream.expires_after(timeout);
    auto [error, n] = co_await stream.async_write_some(rest, kUseTuple);
    if (error) co_return error;
    rest.consume(n);
  }
  co_return boost::system::error_code{};
}

}  // namespace tally::server
