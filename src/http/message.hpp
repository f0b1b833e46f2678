#pragma once

#include "http/body_stream.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tally::http {

struct Header {
  std::string_view name;
  std::string_view value;
};

// A request as the handlers see it. The views point into the connection's
// parsed message, which outlives the whole handler chain.
struct Request {
  std::string_view method;
  std::string_view target;  // as sent: percent-encoded path and query
  std::string path;         // the target's path, percent-decoded
  std::string_view query;   // the raw query string, without "?"
  unsigned version = 11;    // 10 or 11
  std::vector<Header> headers;
  std::string body;
  std::string peerAddress;    // the connection's peer, without port
  std::string clientAddress;  // the peer, or what a trusted proxy says it forwards
  // When the request was routed: set by the first Context made for it (see
  // Context::routedAt), empty until then.
  std::optional<std::chrono::steady_clock::time_point> routed;

  // The first header of that name (letter case ignored), or empty.
  std::string_view header(std::string_view name) const noexcept;
  bool hasHeader(std::string_view name) const noexcept;
};

// Whether a reply of `status` may carry a body at all (1xx, 204 and 304 never do).
constexpr bool statusAllowsBody(int status) noexcept {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is this stream's pieces, sent as they are made (the
  // first after `body`, which may be empty); the length is then unknown
  // when the head goes out.
  std::shared_ptr<BodyStream> stream;

  // Replaces every header of that name (letter case ignored).
  void setHeader(std::string_view name, std::string value);
  std::string_view header(std::string_view name) const noexcept;
};

}  // namespace tally::http
