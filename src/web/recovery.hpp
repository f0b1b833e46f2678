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

// The head of `request` for the report: request line and headers, with the
// values of Authorization and Cookie replaced by "*".
std::string maskedHead(const Request& request);

}  // namespace tally::web
