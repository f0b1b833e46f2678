#pragma once

#include "http/message.hpp"

#include <any>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tally::web {

// An error noted on a request. Those `forLog` are listed under its log line.
struct RecordedError {
  std::string message;
  std::string meta;  // extra data, shown as "Meta: ..." when not empty
  bool forLog = true;
};

class Context;
struct Route;
using Handler = std::function<void(Context&)>;
using HandlerChain = std::vector<Handler>;

// One request on its way through a handler chain, and the reply it builds.
// The reply is buffered: "written" means its head is fixed (status and
// headers can no longer change), not that bytes are on the wire. Belongs to
// one request; not thread-safe.
class Context {
 public:
  Context(http::Request& request, const HandlerChain& chain);

  http::Request& request;
  http::Response response;

  // The moment the request was routed, on the steady clock: when the first
  // Context for it was made. A Context made again for the same request (the
  // server runs a GET again on a worker when its try in place gave up) keeps
  // that moment, so that the request's time includes every wait before its
  // chain ran, for a worker above all.
  std::chrono::steady_clock::time_point routedAt() const noexcept { return *request.routed; }

  // Runs the rest of the chain; a handler that wraps the ones after it (the
  // logger, recovery) calls this and then does its own work.
  void next();
  // Stops the chain: the handlers after the current one do not run.
  void abort() noexcept { index_ = kAborted; }
  bool aborted() const noexcept { return index_ >= kAborted; }

  // Sets the reply status while the head is not written. Afterwards the
  // first status stands and debug mode prints a warning for a different one.
  void status(int code);
  void writeHeaderNow() noexcept { written_ = true; }
  bool written() const noexcept { return written_; }
  // Appends to the body, writing the head first.
  void write(std::string_view bytes);
  // The same for a whole text handed over, which a body still empty takes
  // without a copy (a rendered list can be megabytes).
  template <class Text>
  requires std::same_as<Text, std::string>
  void write(Text&& text) {
    if (response.body.empty()) {
      written_ = true;
      response.body = std::move(text);
    } else {
      write(std::string_view(text));
    }
  }
  // Whether a body goes out with the current status and method: never for
  // 1xx, 204 and 304, nor for HEAD.
  bool bodyAllowed() const noexcept;

  // The connection is to be closed without a reply (its peer is gone).
  void dropReply() noexcept { dropped_ = true; }
  bool replyDropped() const noexcept { return dropped_; }

  // The route the request matched, set by the server before the chain
  // runs; null for the fallback and for the replies the server makes itself.
  const Route* route() const noexcept { return route_; }
  void setRoute(const Route* route) noexcept { route_ = route; }

  void setParam(std::string name, std::string value);
  // A route parameter, such as the "filepath" of a wildcard route; empty when absent.
  std::string_view param(std::string_view name) const noexcept;

  // A value that a step of the chain leaves for the handlers after it, one
  // per type: keeping a second value of a type replaces the first. A Context
  // made again for the same request starts without them.
  template <class T>
  void keep(T value) {
    for (std::any& slot : kept_) {
      if (T* held = std::any_cast<T>(&slot)) {
        *held = std::move(value);
        return;
      }
    }
    kept_.emplace_back(std::move(value));
  }
  // The value of type T kept on this Context, or null.
  template <class T>
  const T* kept() const noexcept {
    for (const std::any& slot : kept_) {
      if (const T* held = std::any_cast<T>(&slot)) return held;
    }
    return nullptr;
  }

  void recordError(RecordedError error) { errors_.push_back(std::move(error)); }
  const std::vector<RecordedError>& errors() const noexcept { return errors_; }

  // `hook` runs once the reply has been sent or has failed to send; the
  // logger writes its line from there.
  void onCompleted(std::function<void(Context&)> hook) { completed_.push_back(std::move(hook)); }
  // Called by the server after sending the reply; `sendError` is empty on success.
  void complete(std::string_view sendError);

 private:
  static constexpr std::size_t kAborted = static_cast<std::size_t>(-1) / 2;

  const HandlerChain& chain_;
  std::size_t index_ = 0;
  bool written_ = false;
  bool dropped_ = false;
  const Route* route_ = nullptr;
  std::vector<std::pair<std::string, std::string>> params_;
  std::vector<RecordedError> errors_;
  std::vector<std::any> kept_;
  std::vector<std::function<void(Context&)>> completed_;
};

}  // namespace tally::web
