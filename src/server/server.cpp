#include "server/server.hpp"

#include "base/text.hpp"
#include "base/waiting.hpp"
#include "http/framing.hpp"
#include "http/host_check.hpp"
#include "http/http_date.hpp"
#include "http/target.hpp"
#include "metrics/registry.hpp"
#include "server/connection_limits.hpp"
#include "server/coroutine_token.hpp"
#include "server/idle_memory.hpp"
#include "server/lane.hpp"
#include "server/progress_write.hpp"
#include "server/refusal_log.hpp"
#include "server/reply_budget.hpp"
#include "server/stopping.hpp"
#include "server/streamed_reply.hpp"
#include "web/middleware/line_writer.hpp"
#include "web/middleware/logger.hpp"
#include "web/mode.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <variant>
#include <vector>

namespace tally::server {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

using BeastRequest = bhttp::request<bhttp::string_body>;
using BeastResponse = bhttp::response<bhttp::string_body>;

struct HostPort {
  std::string host;
  std::string port;
};

HostPort splitAddress(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos || colon + 1 == address.size()) {
    throw std::invalid_argument("listening address \"" + address + "\" is not host:port");
  }
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "localhost";
  return {host, address.substr(colon + 1)};
}

std::string addressText(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

// A reply the server makes itself, for requests that never reach a handler.
BeastResponse plainReply(bhttp::status status, unsigned version, std::string_view body) {
  BeastResponse res{status, version};
  res.set(bhttp::field::date, http::currentHttpDate());
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set(bhttp::field::connection, "close");
  res.keep_alive(false);
  res.body() = std::string(body);
  res.prepare_payload();
  return res;
}

BeastResponse toBeast(web::Context& c, const BeastRequest& req) {
  http::Response& out = c.response;
  BeastResponse res{static_cast<bhttp::status>(out.status), req.version()};
  res.set(bhttp::field::date, http::currentHttpDate());
  bool lengthSet = false;
  for (auto& [name, value] : out.headers) {
    if (beast::iequals(name, "content-length")) lengthSet = true;
    res.insert(name, value);
  }
  const bool head = req.method() == bhttp::verb::head;
  if (!http::statusAllowsBody(out.status)) {
    res.erase(bhttp::field::content_length);
  } else {
    if (!lengthSet) res.content_length(out.body.size());
    if (!head) res.body() = std::move(out.body);
  }
  res.keep_alive(req.keep_alive());
  return res;
}

// Closing a socket with unread input makes the kernel reset the connection,
// and a reset can destroy the reply before the client reads it. So after a
// refusal the sending side is shut and what the client still sends is read
// and dropped, for a short while and up to a bound.
struct Drain {
  std::chrono::milliseconds time{2000};
  std::size_t bytes = 4 * 1024 * 1024;
};

asio::awaitable<void> drainBeforeClose(beast::tcp_stream& stream, Drain bounds = {}) {
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(bounds.time);
  std::array<char, 16 * 1024> sink;
  for (std::size_t total = 0; total < bounds.bytes;) {
    auto [readError, n] = co_await stream.async_read_some(asio::buffer(sink), kUseTuple);
    if (readError) break;
    total += n;
  }
}

// The answer to a request, or a new connection, that finds no room: short,
// so that it costs next to nothing to send.
constexpr int kRetryAfterSeconds = 5;

// Sends the 503 with Retry-After within `writeTime`, then drains before the
// connection closes.
asio::awaitable<void> answerBusy(beast::tcp_stream& stream, std::chrono::milliseconds writeTime,
                                 Drain drain = {}) {
  BeastResponse res = plainReply(bhttp::status::service_unavailable, 11, "503 Service Unavailable");
  res.set(bhttp::field::retry_after, std::to_string(kRetryAfterSeconds));
  stream.expires_after(writeTime);
  auto [writeError, n] = co_await bhttp::async_write(stream, res, kUseTuple);
  if (!writeError) co_await drainBeforeClose(stream, drain);
}

// The kernel's share of what a connection waits to send. Left to itself it
// grows a socket's send queue to megabytes even for a peer that reads
// nothing, outside any budget of the process and at the cost of every
// other socket on the machine once the system's TCP memory runs short. On
// loopback, where the service listens, a small queue costs no speed.
constexpr int kSendBufferBytes = 256 * 1024;

// The 503s to new connections under way at once; past it, a connection
// over a cap is closed without one, so that a flood of them cannot take
// the descriptors that the caps keep free.
constexpr std::size_t kMaxRefusing = 64;
constexpr Drain kRefusalDrain{std::chrono::milliseconds(1000), 64 * 1024};

// What a reply holds while it waits to be sent: its body and its head.
std::size_t replyBytes(const BeastResponse& res) {
  std::size_t bytes = res.body().size() + 32;
  for (const auto& field : res) bytes += field.name_string().size() + field.value().size() + 4;
  return bytes;
}

// A connection keeps its buffer while it waits for its next request; one
// that a large request grew would keep that much for every idle connection.
void releaseSpareBuffer(beast::flat_buffer& buffer) {
  if (buffer.size() == 0 && buffer.capacity() > 16 * 1024) buffer.shrink_to_fit();
}

http::Request toRequest(const BeastRequest& req, http::Target target, std::string peer,
                        const ServerOptions& options) {
  http::Request r;
  r.method = req.method_string();
  r.target = req.target();
  r.path = std::move(target.path);
  r.query = target.query;
  r.version = req.version();
  r.headers.reserve(16);
  for (const auto& field : req) r.headers.push_back({field.name_string(), field.value()});
  r.peerAddress = std::move(peer);
  r.clientAddress =
      http::clientAddress(r, r.peerAddress, options.trustedProxies, options.clientAddressHeader);
  return r;
}

// Each I/O thread runs an io_context of its own, and every connection stays
// on the context it was accepted onto. Threads then share no queue and no
// lock: a shared context would have all of them take one mutex and wake one
// another for every step of every connection.
std::size_t ioThreadCount(const ServerOptions& options) {
  return options.ioThreads != 0 ? options.ioThreads : std::max(1u, std::thread::hardware_concurrency());
}

std::vector<std::unique_ptr<asio::io_context>> makeContexts(std::size_t count) {
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (std::size_t i = 0; i < count; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
  return contexts;
}

using RequestParser = bhttp::request_parser<bhttp::string_body>;

// Whether this I/O thread's pass over its ready connections has run the
// batch hook: set by the first request routed in a pass, cleared by a job
// posted behind the handlers that were ready then, so when the pass is over.
thread_local bool batchBegun = false;

template <class Executor>
void beginBatch(const std::function<void()>& eachBatch, const Executor& executor) {
  if (batchBegun || !eachBatch) return;
  batchBegun = true;
  eachBatch();
  asio::post(executor, [] { batchBegun = false; });
}

// One request on its connection while it is read and answered.
struct Exchange {
  beast::tcp_stream& stream;
  const ReplyBudget::ClientRef& peer;  // the budget's counts of the connection's client
  beast::flat_buffer& buffer;
  RequestParser parser;
  // Room in the reply budget for what this request holds: taken before a
  // body is read (for at least its length), else before the handler starts.
  std::optional<ReplyBudget::Ticket> ticket;
  const web::Route* route = nullptr;  // whose replies the ticket learns from
};

// A plain reply that the server makes itself, before any handler runs.
struct Refusal {
  bhttp::status status;
  std::string text;
};

// Why a request ends before its handlers: with a refusal, or (none) with
// no reply at all, since there is no one left to read it.
struct Stop {
  std::optional<Refusal> refusal;
};

// A head that passed the checks, with what routing needs of it.
struct CheckedHead {
  http::Target target;
  std::optional<std::string_view> named;     // the host the request names, in the head
  std::optional<http::Authority> authority;  // that host, parsed
};

}  // namespace

struct Server::Impl {
  Impl(const web::Router& r, ServerOptions o)
      : router(r),
        options(std::move(o)),
        limits({options.maxConnections, options.maxConnectionsPerClient}),
        budget(options.maxPendingReplyBytes),
        refusals({options.maxConnections, options.maxConnectionsPerClient, options.maxPendingReplyBytes},
                 [](std::string_view line) { web::standardOutputLines().append(line); }),
        contexts(makeContexts(ioThreadCount(options))),
        io(*contexts.front()),
        workers(options.workers == 0 ? 1 : options.workers),
        misdirected(router.withMiddleware([](web::Context& c) { c.status(421); })),
        busy(router.withMiddleware([](web::Context& c) {
          c.status(503);
          c.response.setHeader("Retry-After", "1");
        })),
        lanes(makeLanes(router, options.lanes)) {}

  // The steps of an orderly stop on this server.
  StopSteps stopSteps();
  void stop();

  asio::awaitable<void> acceptLoop();
  // Answers a new connection over a cap with a 503, or closes it at once.
  void refuseConnection(tcp::socket socket, const std::string& client, RefusalLog::Kind kind);
  asio::awaitable<void> answerRefusal(tcp::socket socket);
  asio::awaitable<void> tellRefusals();
  asio::awaitable<void> serveConnection(tcp::socket socket, ConnectionLimits::Slot slot, std::string peer,
                                        std::string client);
  // Waits, within the head timeout, until the reply budget lets the next
  // request of `client` be read; otherwise answers 503. False when the
  // connection must close.
  asio::awaitable<bool> roomToRead(beast::tcp_stream& stream, const ReplyBudget::ClientRef& client);
  // The ticket for a handler of `route` (reserving at least `atLeast`
  // bytes) for the request's client (behind a trusted proxy, the one it
  // names: there every user comes from the proxy's address, and one of them
  // over the share must wait alone); without one (not granted within the
  // head timeout) the request has been answered 503. After a wait, the
  // stream has the head timeout anew. `mayStream`: the route's reply may
  // come as a stream (RouteOptions::streams), which reserves at least the
  // room a streamed reply holds. `peer`: the counts of the connection's own
  // client, used without a look-up when the request's client is that one.
  asio::awaitable<std::optional<ReplyBudget::Ticket>> replyTicket(beast::tcp_stream& stream,
                                                                  const ReplyBudget::ClientRef& peer,
                                                                  const http::Request& request,
                                                                  const web::Route* route,
                                                                  std::size_t atLeast, bool mayStream);
  // Asks the budget with `ask` and waits for its answer until `deadline`.
  asio::awaitable<ReplyBudget::Settled> awaitBudget(
      const std::function<ReplyBudget::Wait(std::function<void()>)>& ask,
      std::chrono::steady_clock::time_point deadline);
  // Reads, answers and logs one request. False when the connection must close.
  asio::awaitable<bool> serveRequest(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                     const std::string& peer, const ReplyBudget::ClientRef& counted);
  // The steps of serveRequest; each gives false when the connection must close.
  // Writes a plain refusal and closes the connection after it.
  asio::awaitable<bool> refuse(Exchange& ex, const Refusal& refusal);
  // Ends the request as `stop` says.
  asio::awaitable<bool> finish(Exchange& ex, const Stop& stop);
  // Reads the body when there is one and the route admits it (with a
  // "100 Continue" first when asked); sets `bodyUnread` when it does not.
  // Nothing when the request goes on.
  asio::awaitable<std::optional<Stop>> readBody(Exchange& ex, const web::Match& match,
                                                const http::Request& request, bool& bodyUnread);
  // Writes the reply of `context`; with `close`, ends the connection after it.
  asio::awaitable<bool> send(Exchange& ex, web::Context& context, bool close);
  asio::awaitable<bool> sendRedirect(Exchange& ex, const web::Redirect& redirect);
  // Runs the chain of `request` on a Context that `fresh` makes for a
  // chain, where the route wants it (see runChain's comments); gives that
  // Context.
  asio::awaitable<web::Context*> runChain(
      const web::Match& match, const http::Request& request,
      const std::function<web::Context&(const web::HandlerChain&)>& fresh);

  using Lanes = std::map<std::string, std::unique_ptr<Lane>, std::less<>>;
  static Lanes makeLanes(const web::Router& router, const std::vector<LaneOptions>& wanted);

  const web::Router& router;
  ServerOptions options;
  // Before the contexts: the connections they still hold when they go count
  // themselves out of these.
  IdleMemory idleMemory;
  ConnectionLimits limits;
  ReplyBudget budget;
  RefusalLog refusals;
  std::atomic<std::size_t> refusing{0};  // 503s to new connections under way
  StopState stopping{metrics::Registry::global().gauge(
      "tally_http_requests_in_flight",
      "Requests under way: from their first byte to the end of their reply.")};
  metrics::Counter& inPlaceRetries = metrics::Registry::global().counter(
      "tally_http_in_place_retries_total",
      "Requests tried on the I/O thread first whose store would have waited there, run again on a worker.");
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  asio::io_context& io;  // the acceptor's
  std::size_t nextContext = 0;
  asio::thread_pool workers;
  std::optional<tcp::acceptor> acceptor;
  std::string host;

  // The chains of the replies the server makes itself but logs: 421 for a
  // host it does not serve, 503 when a lane's queue is full.
  const web::HandlerChain misdirected;
  const web::HandlerChain busy;
  unsigned port = 0;  // the one bound, which a Host without its own port matches
  // After the contexts, so that they go first: their jobs still reach into
  // coroutines of the contexts.
  Lanes lanes;
};

Server::Impl::Lanes Server::Impl::makeLanes(const web::Router& router,
                                            const std::vector<LaneOptions>& wanted) {
  Lanes lanes;
  for (const LaneOptions& lane : wanted) {
    lanes.emplace(lane.name, std::make_unique<Lane>(lane.name, lane.threads, lane.queue, lane.share));
  }
  for (const web::Route& route : router.routes()) {
    if (!route.lane.empty() && !lanes.contains(route.lane)) {
      throw std::invalid_argument(
          fmt::format("route {} {} runs on the lane \"{}\", which the server does not have", route.method,
                      route.path, route.lane));
    }
  }
  return lanes;
}

asio::awaitable<void> Server::Impl::acceptLoop() {
  asio::steady_timer backoff(io);
  for (;;) {
    asio::io_context& target = *contexts[nextContext++ % contexts.size()];
    auto [ec, socket] = co_await acceptor->async_accept(target, kUseTuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors or a connection that died while queued: wait a
      // little rather than spin, then go on accepting.
      backoff.expires_after(std::chrono::milliseconds(50));
      co_await backoff.async_wait(kUseTuple);
      continue;
    }
    boost::system::error_code endpointError;
    const auto remote = socket.remote_endpoint(endpointError);
    if (endpointError) continue;  // gone already
    std::string peer = addressText(remote.address());
    std::string client = http::addressGroup(peer);
    ConnectionLimits::Admission admission = limits.admit(client);
    if (admission.closedIdle)
      refusals.note(RefusalLog::Kind::closedIdle, client, std::chrono::steady_clock::now());
    if (!admission.slot) {
      refuseConnection(std::move(socket), client,
                       admission.refusal == ConnectionLimits::Refusal::perClient ? RefusalLog::Kind::perClient
                                                                                 : RefusalLog::Kind::total);
      continue;
    }
    const auto executor = socket.get_executor();
    asio::co_spawn(
        executor,
        serveConnection(std::move(socket), std::move(*admission.slot), std::move(peer), std::move(client)),
        asio::detached);
  }
}

void Server::Impl::refuseConnection(tcp::socket socket, const std::string& client, RefusalLog::Kind kind) {
  const bool answered = refusing.fetch_add(1) < kMaxRefusing;
  refusals.note(kind, client, std::chrono::steady_clock::now(), !answered);
  if (!answered) {
    refusing.fetch_sub(1);
    boost::system::error_code ignored;
    socket.close(ignored);
    return;
  }
  const auto executor = socket.get_executor();
  asio::co_spawn(executor, answerRefusal(std::move(socket)), asio::detached);
}

asio::awaitable<void> Server::Impl::answerRefusal(tcp::socket socket) {
  struct Done {
    std::atomic<std::size_t>& count;
    ~Done() { count.fetch_sub(1); }
  } done{refusing};
  beast::tcp_stream stream(std::move(socket));
  co_await answerBusy(stream, kRefusalDrain.time, kRefusalDrain);
  boost::system::error_code ignored;
  stream.socket().close(ignored);
}

asio::awaitable<void> Server::Impl::tellRefusals() {
  asio::steady_timer timer(io);
  for (;;) {
    timer.expires_after(std::chrono::seconds(1));
    auto [ec] = co_await timer.async_wait(kUseTuple);
    if (ec) co_return;
    refusals.tick(std::chrono::steady_clock::now());
  }
}

asio::awaitable<void> Server::Impl::serveConnection(tcp::socket socket, ConnectionLimits::Slot slot,
                                                    std::string peer, std::string client) {
  const IdleMemory::Connection counted(idleMemory);
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  socket.set_option(asio::socket_base::send_buffer_size(kSendBufferBytes), ec);

  // Shared with the action that closes it to make room, which the accepting
  // thread posts here; the stream may be gone by the time it runs.
  const auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
  const bool watched =
      slot.watch([weak = std::weak_ptr<beast::tcp_stream>(stream), executor = stream->get_executor()] {
        asio::post(executor, [weak] {
          if (const auto open = weak.lock()) open->cancel();
        });
      });
  beast::flat_buffer buffer;
  const ReplyBudget::ClientRef clientCounts = budget.clientRef(client);
  // A new connection gets the first-byte timeout for its first byte, a
  // kept-alive one the idle timeout between requests; the head timeout of a
  // request starts with its first byte. While a connection waits it is
  // idle, and may be closed to make room for a newcomer.
  for (bool first = true; watched; first = false) {
    if (buffer.size() == 0) {
      slot.idle();
      // Checked once idle: a stop that began before closes this connection
      // here, one that begins after finds it among the idle.
      if (stopping.begun()) break;
      releaseSpareBuffer(buffer);
      stream->expires_after(first ? options.firstByteTimeout : options.idleTimeout);
      auto [readError, n] = co_await stream->async_read_some(buffer.prepare(4096), kUseTuple);
      if (readError) break;
      buffer.commit(n);
    }
    if (!slot.busy()) break;
    const StopState::Request underWay(stopping);
    if (!co_await roomToRead(*stream, clientCounts)) break;
    if (!co_await serveRequest(*stream, buffer, peer, clientCounts)) break;
  }
  // The connection stops counting before its client can see it end: one
  // that opens the next at once, at its cap, is to find the room this one
  // leaves.
  slot.release();
  stream->socket().shutdown(tcp::socket::shutdown_send, ec);
  stream->socket().close(ec);
}

asio::awaitable<ReplyBudget::Settled> Server::Impl::awaitBudget(
    const std::function<ReplyBudget::Wait(std::function<void()>)>& ask,
    std::chrono::steady_clock::time_point deadline) {
  // The budget wakes a wait from whichever thread frees room; the wake is
  // posted to this connection's thread, where the timer lives, and finds
  // it gone when the wait ended first.
  struct Waker {
    asio::steady_timer* timer = nullptr;
  };
  const auto executor = co_await asio::this_coro::executor;
  const auto waker = std::make_shared<Waker>();
  const ReplyBudget::Wait wait = ask([executor, waker] {
    asio::post(executor, [waker] {
      if (waker->timer != nullptr) waker->timer->cancel();
    });
  });
  if (budget.outcome(wait) == ReplyBudget::Outcome::queued) {
    asio::steady_timer timer(executor);
    timer.expires_at(deadline);
    // Cleared however the wait ends, the coroutine's frame included.
    struct Watching {
      Waker& waker;
      ~Watching() { waker.timer = nullptr; }
    } watching{*waker};
    waker->timer = &timer;
    co_await timer.async_wait(kUseTuple);
  }
  co_return budget.settle(wait);
}

asio::awaitable<bool> Server::Impl::roomToRead(beast::tcp_stream& stream,
                                               const ReplyBudget::ClientRef& counted) {
  if (budget.roomToRead(counted)) co_return true;
  const std::string_view client = counted.key();
  const auto deadline = std::chrono::steady_clock::now() + options.headTimeout;
  ReplyBudget::Settled settled = co_await awaitBudget(
      [&](std::function<void()> wake) { return budget.askToRead(client, std::move(wake)); }, deadline);
  if (settled.outcome == ReplyBudget::Outcome::granted) co_return true;
  refusals.note(RefusalLog::Kind::replyMemory, client, std::chrono::steady_clock::now());
  co_await answerBusy(stream, options.headTimeout);
  co_return false;
}

asio::awaitable<std::optional<ReplyBudget::Ticket>> Server::Impl::replyTicket(
    beast::tcp_stream& stream, const ReplyBudget::ClientRef& peer, const http::Request& request,
    const web::Route* route, std::size_t atLeast, bool mayStream) {
  const std::string client = http::addressGroup(request.clientAddress);
  // A reply that may come as a stream holds that much while it is sent: so
  // many handlers of one client cannot start on a smaller estimate, all
  // before the first of them has built its reply, that their replies
  // overrun the client's share. Other routes' replies are built whole and
  // bounded, and their estimates follow what they built.
  if (mayStream) atLeast = std::max(atLeast, kStreamedReplyBytes);
  ReplyBudget::Quick quick =
      client == peer.key() ? budget.tryStart(peer, route, atLeast) : budget.tryStart(client, route, atLeast);
  if (quick.outcome == ReplyBudget::Outcome::granted) co_return std::move(quick.ticket);
  ReplyBudget::Settled settled{quick.outcome, {}};
  if (quick.outcome == ReplyBudget::Outcome::queued) {
    const auto deadline = std::chrono::steady_clock::now() + options.headTimeout;
    settled = co_await awaitBudget(
        [&](std::function<void()> wake) {
          return budget.askToStart(client, route, std::move(wake), atLeast);
        },
        deadline);
  }
  if (settled.outcome == ReplyBudget::Outcome::granted) {
    // The wait for room was not the client's time: the body still to read
    // gets its own.
    stream.expires_after(options.headTimeout);
    co_return std::move(settled.ticket);
  }
  refusals.note(RefusalLog::Kind::replyMemory, client, std::chrono::steady_clock::now());
  co_await answerBusy(stream, options.headTimeout);
  co_return std::nullopt;
}

namespace {

void runHandlers(web::Context& context) {
  try {
    context.next();
  } catch (const base::WouldWait&) {
    throw;
  } catch (...) {
    // Recovery sits in every chain; this is the last guard should a chain be
    // built without it.
    context.status(500);
  }
}

// Reads a request head into `parser` as bhttp::async_read_header does, and
// shows `folds` each piece of the head's raw bytes before the buffer lets
// go of it: Beast's parser folds continued header lines into one value and
// leaves no trace of them.
asio::awaitable<boost::system::error_code> readHead(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                    RequestParser& parser, http::FoldDetector& folds) {
  parser.eager(false);
  for (;;) {
    if (buffer.size() != 0) {
      boost::system::error_code ec;
      const std::size_t used = parser.put(buffer.data(), ec);
      folds.feed(std::string_view(static_cast<const char*>(buffer.data().data()), used));
      buffer.consume(used);
      // The parser takes whole lines only, and no error means the head is done.
      if (ec != bhttp::error::need_more) co_return ec;
    }
    // Read sizes as Beast's own loop chooses them: the head limit counts
    // what is still unparsed, so the sizes decide where it bites.
    const std::size_t room = beast::read_size(buffer, 64 * 1024);
    if (room == 0) co_return bhttp::error::buffer_overflow;
    auto [readError, n] = co_await stream.async_read_some(buffer.prepare(room), kUseTuple);
    buffer.commit(n);
    if (readError == asio::error::eof) {
      if (!parser.got_some()) co_return bhttp::error::end_of_stream;
      boost::system::error_code ec;
      parser.put_eof(ec);
      co_return ec;
    }
    if (readError) co_return readError;
  }
}

// Why the head's framing is open to a second reading, or nothing.
std::optional<std::string_view> headFault(const BeastRequest& req, const http::FoldDetector& folds) {
  if (folds.folded()) return "a header line folded onto the next";
  http::DeclaredFraming framing;
  framing.version = req.version();
  for (const auto& field : req) {
    if (field.name() == bhttp::field::transfer_encoding) framing.transferEncoding.push_back(field.value());
    if (field.name() == bhttp::field::content_length) framing.contentLength.push_back(field.value());
  }
  return http::framingFault(framing);
}

// The host the request names: an absolute target's authority, else its
// Host header; nothing for an HTTP/1.0 request without either.
std::optional<std::string_view> namedHost(const BeastRequest& req, const http::Target& target) {
  if (target.authority) return target.authority;
  const auto host = req.find(bhttp::field::host);
  if (host == req.end()) return std::nullopt;
  return host->value();
}

bool admitted(const web::Route* route, const http::Request& request) {
  if (route == nullptr || !route->admit) return true;
  try {
    return route->admit(request);
  } catch (...) {
    // The handlers run and fail or refuse in their own way, with a report.
    return true;
  }
}

// The errors of a read that end the connection without a reply: the peer
// closed it, went silent past the timeout, or the server is stopping.
bool endsQuietly(const boost::system::error_code& error) {
  return error == bhttp::error::end_of_stream || error == beast::error::timeout ||
         error == asio::error::operation_aborted;
}

// What the head's read came to when it cannot go on; nothing when it can.
std::optional<Stop> headStop(const boost::system::error_code& headError) {
  if (headError == bhttp::error::header_limit) {
    return Stop{
        Refusal{bhttp::status::request_header_fields_too_large, "431 Request Header Fields Too Large"}};
  }
  // A declared length over the limit is refused before any of the body is read.
  if (headError == bhttp::error::body_limit) {
    return Stop{Refusal{bhttp::status::payload_too_large, "413 Request Entity Too Large"}};
  }
  if (endsQuietly(headError)) return Stop{};
  if (headError) return Stop{Refusal{bhttp::status::bad_request, "400 Bad Request"}};
  return std::nullopt;
}

// The head's checks before routing: its framing, its Host headers and its target.
std::variant<Refusal, CheckedHead> checkHead(const BeastRequest& req, const http::FoldDetector& folds) {
  if (const auto fault = headFault(req, folds)) {
    return Refusal{bhttp::status::bad_request, fmt::format("400 Bad Request: {}", *fault)};
  }
  if (req.version() == 11 && req.find(bhttp::field::host) == req.end()) {
    return Refusal{bhttp::status::bad_request, "400 Bad Request: missing required Host header"};
  }
  // Two Host headers leave open which site is meant, and a proxy in front
  // may have picked the other one.
  if (req.count(bhttp::field::host) > 1) {
    return Refusal{bhttp::status::bad_request, "400 Bad Request: more than one Host header"};
  }
  auto target = http::parseTarget(req.target());
  if (!target) return Refusal{bhttp::status::bad_request, "400 Bad Request: malformed request target"};
  CheckedHead head{std::move(*target), std::nullopt, std::nullopt};
  head.named = namedHost(req, head.target);
  if (head.named) {
    head.authority = http::parseAuthority(*head.named);
    if (!head.authority) return Refusal{bhttp::status::bad_request, "400 Bad Request: malformed Host"};
  }
  return head;
}

}  // namespace

asio::awaitable<bool> Server::Impl::refuse(Exchange& ex, const Refusal& refusal) {
  BeastResponse res = plainReply(refusal.status, 11, refusal.text);
  ex.stream.expires_after(options.headTimeout);
  auto [writeError, n] = co_await bhttp::async_write(ex.stream, res, kUseTuple);
  if (!writeError) co_await drainBeforeClose(ex.stream);
  co_return false;
}

asio::awaitable<bool> Server::Impl::finish(Exchange& ex, const Stop& stop) {
  if (stop.refusal) co_return co_await refuse(ex, *stop.refusal);
  co_return false;
}

asio::awaitable<std::optional<Stop>> Server::Impl::readBody(Exchange& ex, const web::Match& match,
                                                            const http::Request& request, bool& bodyUnread) {
  if (ex.parser.is_done()) co_return std::nullopt;
  // A body the route will not take is left unread, and the connection, in
  // the middle of it, is closed after the reply.
  bodyUnread = !admitted(match.route, request);
  if (bodyUnread) co_return std::nullopt;
  // A body is memory too; the ticket is kept for the handler (a second ask
  // while holding the first could wait for itself). Without one, the
  // request has been answered 503.
  ex.ticket = co_await replyTicket(ex.stream, ex.peer, request, nullptr,
                                   ex.parser.content_length().value_or(options.bodyLimit),
                                   match.route != nullptr && match.route->streams);
  if (!ex.ticket) co_return Stop{};
  if (beast::iequals(ex.parser.get()[bhttp::field::expect], "100-continue")) {
    bhttp::response<bhttp::empty_body> proceed{bhttp::status::continue_, 11};
    co_await bhttp::async_write(ex.stream, proceed, kUseTuple);
  }
  auto [bodyError, bodyBytes] = co_await bhttp::async_read(ex.stream, ex.buffer, ex.parser, kUseTuple);
  if (bodyError == bhttp::error::body_limit) {
    co_return Stop{Refusal{bhttp::status::payload_too_large, "413 Request Entity Too Large"}};
  }
  if (endsQuietly(bodyError)) co_return Stop{};
  if (bodyError) co_return Stop{Refusal{bhttp::status::bad_request, "400 Bad Request"}};
  co_return std::nullopt;
}

asio::awaitable<bool> Server::Impl::send(Exchange& ex, web::Context& context, bool close) {
  if (context.replyDropped()) {
    context.complete({});
    co_return false;
  }
  if (context.response.stream && context.bodyAllowed()) {
    if (ex.ticket) ex.ticket->built(kStreamedReplyBytes + context.response.stream->heldBytes(), ex.route);
    std::string().swap(context.request.body);
    co_return co_await sendStreamed(ex.stream, context, ex.parser.get(), close, workers, options.headTimeout);
  }
  BeastResponse res = toBeast(context, ex.parser.get());
  if (close || stopping.begun()) res.keep_alive(false);
  // The reply counts until it is written; the request's body, which a slow
  // reader would otherwise keep as long, goes now.
  if (ex.ticket) ex.ticket->built(replyBytes(res), ex.route);
  std::string().swap(context.request.body);
  // A large reply to a slow reader takes as long as it takes; only a
  // reader that takes nothing for the head timeout is given up on.
  bhttp::response_serializer<bhttp::string_body> serializer{res};
  const boost::system::error_code writeError =
      co_await writeMessage(ex.stream, serializer, options.headTimeout);
  context.complete(writeError ? writeError.message() : std::string());
  if (!writeError && close) co_await drainBeforeClose(ex.stream);
  co_return !writeError && res.keep_alive();
}

asio::awaitable<bool> Server::Impl::sendRedirect(Exchange& ex, const web::Redirect& redirect) {
  const BeastRequest& req = ex.parser.get();
  // The location carries the query as sent, which may hold any byte.
  web::debugPrint(fmt::format("redirecting request {}: {} --> {}\n", redirect.status,
                              base::quote(redirect.path), base::quote(redirect.location)));
  BeastResponse res{static_cast<bhttp::status>(redirect.status), req.version()};
  res.set(bhttp::field::date, http::currentHttpDate());
  res.set(bhttp::field::location, redirect.location);
  res.content_length(0);
  res.keep_alive(req.keep_alive() && !stopping.begun());
  ex.stream.expires_after(options.headTimeout);
  auto [writeError, n] = co_await bhttp::async_write(ex.stream, res, kUseTuple);
  co_return !writeError && res.keep_alive();
}

asio::awaitable<bool> Server::Impl::serveRequest(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                 const std::string& peer,
                                                 const ReplyBudget::ClientRef& counted) {
  Exchange ex{
      .stream = stream, .peer = counted, .buffer = buffer, .parser = {}, .ticket = {}, .route = nullptr};
  ex.parser.header_limit(static_cast<std::uint32_t>(options.headLimit));
  ex.parser.body_limit(options.bodyLimit);

  stream.expires_after(options.headTimeout);
  http::FoldDetector folds;
  if (const auto stopped = headStop(co_await readHead(stream, buffer, ex.parser, folds))) {
    co_return co_await finish(ex, *stopped);
  }
  auto checked = checkHead(ex.parser.get(), folds);
  if (const Refusal* refusal = std::get_if<Refusal>(&checked)) co_return co_await refuse(ex, *refusal);
  CheckedHead& head = std::get<CheckedHead>(checked);

  http::Request request = toRequest(ex.parser.get(), std::move(head.target), peer, options);
  std::optional<web::Context> made;
  if (head.authority && !options.hosts->allows(*head.authority, port)) {
    web::Context& context = made.emplace(request, misdirected);
    context.recordError({fmt::format("the request names the host {}, which is not one of TALLY_HOSTS ({})",
                                     base::quote(*head.named), options.hosts->text()),
                         {}});
    runHandlers(context);
    co_return co_await send(ex, context, true);
  }

  const web::Match match = router.find(request.method, request.path, request.query);
  bool bodyUnread = false;
  if (const auto stopped = co_await readBody(ex, match, request, bodyUnread))
    co_return co_await finish(ex, *stopped);
  request.body = std::move(ex.parser.get().body());
  if (match.redirect) co_return co_await sendRedirect(ex, *match.redirect);

  // Held until the reply is sent: taken first, as it may be a long wait.
  const web::Turns::Held turn = co_await awaitTurn(match.route, request);
  // No handler starts without room for the reply it builds.
  if (!ex.ticket) {
    ex.ticket = co_await replyTicket(stream, counted, request, match.route, 0,
                                     match.route != nullptr && match.route->streams);
  }
  if (!ex.ticket) co_return false;
  ex.route = match.route;

  const auto routed = [&](const web::HandlerChain& chain) -> web::Context& {
    web::Context& context = made.emplace(request, chain);
    context.setRoute(match.route);
    for (const auto& [name, value] : match.params) context.setParam(name, value);
    return context;
  };
  beginBatch(options.eachBatch, stream.get_executor());
  web::Context& context = *co_await runChain(match, request, routed);
  co_return co_await send(ex, context, bodyUnread);
}

namespace {

// Hands a job that runs the chain of `context` to `post`, which gives it to
// other threads or declines it (false). The coroutine waits for the job and
// goes on on its own I/O thread. Gives whether the job was taken.
asio::awaitable<bool> runElsewhere(web::Context& context,
                                   const std::function<bool(std::function<void()>)>& post) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      [&context, &post](auto resume) {
        auto home = asio::get_associated_executor(resume);
        auto shared = std::make_shared<decltype(resume)>(std::move(resume));
        const bool taken = post([&context, home, shared] {
          runHandlers(context);
          asio::post(home, [shared] { (*shared)(true); });
        });
        if (!taken) asio::post(home, [shared] { (*shared)(false); });
      },
      asio::use_awaitable);
}

}  // namespace

// Blocking routes run on the workers, so that waiting for the database never
// holds up the other connections of an I/O thread; a route with a lane runs
// on the lane's threads instead, so that its flood never takes the workers
// from the others. A route marked in place is tried on the I/O thread first
// (the retry contract is in router.hpp): an attempt that would wait has
// changed nothing and sent nothing, and its Context is dropped unseen. The
// route's inPlaceFor leaves out the requests whose attempt could not finish.
asio::awaitable<web::Context*> Server::Impl::runChain(
    const web::Match& match, const http::Request& request,
    const std::function<web::Context&(const web::HandlerChain&)>& fresh) {
  const web::HandlerChain& chain = match.route ? match.route->chain : router.fallbackChain();
  if (!match.route || match.route->work != web::Work::blocking) {
    web::Context& context = fresh(chain);
    runHandlers(context);
    co_return &context;
  }
  const web::Route& route = *match.route;
  if (route.inPlace && (!route.inPlaceFor || route.inPlaceFor(request))) {
    try {
      const base::NoWaiting inPlace;
      web::Context& context = fresh(chain);
      runHandlers(context);
      co_return &context;
    } catch (const base::WouldWait&) {
      inPlaceRetries.add();
    }
  }
  if (!route.lane.empty()) {
    Lane& lane = *lanes.find(route.lane)->second;
    web::Context& context = fresh(chain);
    const std::string client = http::addressGroup(context.request.clientAddress);
    if (co_await runElsewhere(context, [&lane, &client](std::function<void()> job) {
          return lane.tryPost(std::move(job), client);
        })) {
      co_return &context;
    }
    web::Context& refused = fresh(busy);
    runHandlers(refused);
    co_return &refused;
  }
  web::Context& context = fresh(chain);
  co_await runElsewhere(context, [this](std::function<void()> job) {
    asio::post(workers, std::move(job));
    return true;
  });
  co_return &context;
}

Server::Server(const web::Router& router, ServerOptions options)
    : impl_(std::make_unique<Impl>(router, std::move(options))) {}

Server::~Server() {
  stop();
  impl_->workers.join();
  // The connections' threads are gone: nothing that waits may be woken.
  impl_->budget.close();
}

void Server::listen() {
  const HostPort where = splitAddress(impl_->options.address);
  impl_->host = where.host;
  // Failures carry the error code's own text ("Address already in use"),
  // which is what the operator acts on; the library's exceptions would add
  // its source location and function signature.
  // "localhost" is the loopback interface, IPv4 first as below, without
  // asking the resolver, which has no name for it in a root without
  // /etc/hosts.
  const bool loopback = http::isLocalhostName(where.host);
  tcp::resolver resolver(impl_->io);
  boost::system::error_code unresolved;
  const auto results = resolver.resolve(loopback ? "127.0.0.1" : where.host, where.port,
                                        tcp::resolver::passive | tcp::resolver::numeric_service |
                                            (loopback ? tcp::resolver::numeric_host : tcp::resolver::flags{}),
                                        unresolved);
  if (unresolved) throw std::runtime_error(unresolved.message());
  // Like most servers given a name, listen on its first address, IPv4 first.
  std::optional<tcp::endpoint> endpoint;
  for (const auto& entry : results) {
    if (!endpoint || (entry.endpoint().address().is_v4() && !endpoint->address().is_v4())) {
      endpoint = entry.endpoint();
    }
  }
  if (!endpoint)
    throw std::invalid_argument("listening address \"" + impl_->options.address + "\" has no address");

  tcp::acceptor acceptor(impl_->io);
  boost::system::error_code failed;
  acceptor.open(endpoint->protocol(), failed);
  if (!failed) acceptor.set_option(asio::socket_base::reuse_address(true), failed);
  if (!failed) acceptor.bind(*endpoint, failed);
  if (!failed) acceptor.listen(asio::socket_base::max_listen_connections, failed);
  if (failed) throw std::runtime_error(failed.message());
  impl_->port = acceptor.local_endpoint().port();
  if (!impl_->options.hosts) impl_->options.hosts = http::AllowedHosts::defaults(where.host);
  impl_->acceptor.emplace(std::move(acceptor));
}

std::string Server::boundAddress() const {
  const auto port = impl_->acceptor->local_endpoint().port();
  const bool v6 = impl_->host.find(':') != std::string::npos;
  return v6 ? fmt::format("[{}]:{}", impl_->host, port) : fmt::format("{}:{}", impl_->host, port);
}

StopSteps Server::Impl::stopSteps() {
  StopSteps steps;
  steps.grace = options.stopGrace;
  steps.begin = [this] {
    stopping.begin();
    boost::system::error_code ignored;
    acceptor->close(ignored);
    return limits.closeIdle();
  };
  steps.open = [this] { return limits.open(); };
  steps.inFlight = [this] { return stopping.inFlight(); };
  steps.end = [this] { stop(); };
  steps.log = [](std::string_view line) { web::standardOutputLines().append(line); };
  return steps;
}

void Server::Impl::stop() {
  for (auto& context : contexts) context->stop();
}

void Server::run() {
  asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
  if (impl_->options.stopOnSignals) {
    asio::co_spawn(impl_->io, stopOnSignal(impl_->io, impl_->stopSteps()), asio::detached);
  }
  asio::co_spawn(impl_->io, impl_->tellRefusals(), asio::detached);
  // Contexts without a connection yet must not run out of work and return.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
  for (auto& context : impl_->contexts) keepRunning.push_back(asio::make_work_guard(*context));
  std::vector<std::thread> pool;
  pool.reserve(impl_->contexts.size() - 1);
  for (std::size_t i = 1; i < impl_->contexts.size(); ++i) {
    pool.emplace_back([context = impl_->contexts[i].get()] { context->run(); });
  }
  impl_->io.run();
  for (auto& t : pool) t.join();
}

void Server::stop() { impl_->stop(); }

}  // namespace tally::server
