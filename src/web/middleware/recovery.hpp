#pragma once

#include "web/context.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace tally::web {

struct RecoveryOptions {
  // Writes one whole report; the default writes to standard error.
  std::function<void(std::string_view)> write;
};

// Runs the rest of the chain and catches what it throws: reports it and
// answers 500 with an empty body, unless the head is already written. A
// broken connection is recorded for the log line and ends the chain without
// a reply.
Handler recovery(RecoveryOptions options = {});

// Whether a header of that name (letter case ignored) carries credentials:
// every name that contains "cookie", "auth", "token", "secret", "password"
// or "api-key" (also spelt "api_key" and "apikey").
bool carriesCredentials(std::string_view name) noexcept;

// The head of `request` for the report: the request line and the headers,
// the target and each value quoted as the log line quotes a path, and the
// value of every header that carries credentials replaced by a bare "*".
std::string maskedHead(const http::Request& request);

}  // namespace tally::web
