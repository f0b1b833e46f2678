#include "server/streamed_reply.hpp"

#include "http/http_date.hpp"
#include "server/coroutine_token.hpp"
#include "server/progress_write.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <string>
#include <utility>

namespace tally::server {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

// The next piece of a stream, or why there is none.
struct Pulled {
  bool more = false;
  std::string failure;  // empty unless the stream threw
};

// Asks `body` for its next piece on a worker; the coroutine goes on on its
// own thread.
asio::awaitable<Pulled> pull(asio::thread_pool& workers, http::BodyStream& body, std::string& piece) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Pulled)>(
      [&workers, &body, &piece](auto resume) {
        // Taken before `resume` is moved from, since a moved-from handler may no longer name its
        // executor.
        auto home = asio::get_associated_executor(resume);
        auto shared = std::make_shared<decltype(resume)>(std::move(resume));
        // `body` and `piece` are held by reference: the awaiting coroutine stays suspended, and so
        // keeps them alive, until the result is posted home.
        asio::post(workers, [&body, &piece, home, shared] {
          Pulled result;
          // An exception leaving a pool thread would end the process, so it is caught here and
          // travels back as text.
          try {
            result.more = body.next(piece);
          } catch (const std::exception& e) {
            result.failure = e.what();
          } catch (...) {
            result.failure = "the body's stream failed";
          }
          asio::post(home, [shared, result = std::move(result)]() mutable { (*shared)(std::move(result)); });
        });
      },
      asio::use_awaitable);
}

// Writes `piece` as the body's next bytes (nothing for an empty one: an
// empty chunk would end the body), `timeout` bounding each wait for the
// socket to take more.
asio::awaitable<boost::system::error_code> writePiece(beast::tcp_stream& stream, const std::string& piece,
                                                      bool chunked, std::chrono::milliseconds timeout) {
  if (piece.empty()) co_return boost::system::error_code{};
  if (chunked) co_return co_await writeBuffers(stream, bhttp::make_chunk(asio::buffer(piece)), timeout);
  co_return co_await writeBuffers(stream, asio::buffer(piece), timeout);
}

bhttp::response<bhttp::empty_body> streamedHead(const http::Response& out, unsigned version, bool keepAlive) {
  bhttp::response<bhttp::empty_body> head{static_cast<bhttp::status>(out.status), version};
  head.set(bhttp::field::date, http::currentHttpDate());
  for (const auto& [name, value] : out.headers) {
    // A length would contradict the chunked coding. The other headers are inserted, not set, so
    // that a repeated name keeps all its values.
    if (beast::iequals(name, "content-length")) continue;
    head.insert(name, value);
  }
  // HTTP/1.0 knows no chunks: its body ends with the connection.
  if (version >= 11) {
    head.chunked(true);
    head.keep_alive(keepAlive);
  } else {
    head.keep_alive(false);
  }
  return head;
}

// A close that the client cannot take for the body's end: a reset.
void resetConnection(beast::tcp_stream& stream) {
  boost::system::error_code ignored;
  // Lingering for zero seconds makes the close drop unsent data and send a reset; an orderly close
  // would look like the complete end of an HTTP/1.0 body.
  stream.socket().set_option(tcp::socket::linger(true, 0), ignored);
  stream.socket().close(ignored);
}

}  // namespace

asio::awaitable<web::Turns::Held> awaitTurn(const web::Route* route, const http::Request& request) {
  if (route == nullptr || !route->turns) co_return web::Turns::Held{};
  web::Turns* turns = nullptr;
  try {
    turns = route->turns(request);
  } catch (...) {
    // The handlers run and refuse the request in their own way.
  }
  // Reached too when the route's function threw, as `turns` is then still null.
  if (turns == nullptr) co_return web::Turns::Held{};
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(web::Turns::Held)>(
      [turns](auto resume) {
        auto home = asio::get_associated_executor(resume);
        auto shared = std::make_shared<decltype(resume)>(std::move(resume));
        turns->take([home, shared](web::Turns::Held held) {
          asio::post(home, [shared, held = std::move(held)]() mutable { (*shared)(std::move(held)); });
        });
      },
      asio::use_awaitable);
}

asio::awaitable<bool> sendStreamed(beast::tcp_stream& stream, web::Context& context,
                                   const bhttp::request<bhttp::string_body>& req, bool close,
                                   asio::thread_pool& workers, std::chrono::milliseconds writeTimeout) {
  using namespace asio::experimental::awaitable_operators;
  const std::shared_ptr<http::BodyStream> body = std::move(context.response.stream);
  const bool chunked = req.version() >= 11;
  bhttp::response<bhttp::empty_body> head =
      streamedHead(context.response, req.version(), req.keep_alive() && !close);
  bhttp::response_serializer<bhttp::empty_body> serializer{head};
  // The pieces are large and the last chunk is tiny: held back for the
  // client's delayed acknowledgement, it would add tens of milliseconds to
  // every reply.
  boost::system::error_code ignored;
  stream.socket().set_option(tcp::no_delay(true), ignored);
  stream.expires_after(writeTimeout);
  if (auto [error, n] = co_await bhttp::async_write_header(stream, serializer, kUseTuple); error) {
    context.complete(error.message());
    co_return false;
  }

  std::string current = std::move(context.response.body);
  std::string next;
  std::size_t sent = 0;
  bool more = true;
  while (more || !current.empty()) {
    Pulled pulled;
    boost::system::error_code written;
    if (more) {
      std::tie(pulled, written) =
          co_await (pull(workers, *body, next) && writePiece(stream, current, chunked, writeTimeout));
    } else {
      written = co_await writePiece(stream, current, chunked, writeTimeout);
    }
    if (written) {
      context.complete(written.message());
      co_return false;
    }
    sent += current.size();
    if (!pulled.failure.empty()) {
      context.recordError(
          {fmt::format("the reply was cut after {} bytes of its body: {}", sent, pulled.failure), {}, true});
      context.complete({});
      resetConnection(stream);
      co_return false;
    }
    more = more && pulled.more;
    current.swap(next);
    next.clear();
  }
  if (chunked) {
    stream.expires_after(writeTimeout);
    if (auto [error, n] = co_await asio::async_write(stream, bhttp::make_chunk_last(), kUseTuple); error) {
      context.complete(error.message());
      co_return false;
    }
  }
  context.complete({});
  if (!chunked) {
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }
  co_return chunked&& head.keep_alive();
}

}  // namespace tally::server
