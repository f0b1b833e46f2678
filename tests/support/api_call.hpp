#pragma once

#include "store/database.hpp"
#include "web/context.hpp"

#include <functional>
#include <string>

namespace tally::testing {

// What a handler answered, taken out of its Context.
struct Answer {
  int status = 0;
  std::string body;
  std::string contentType;
  std::vector<web::RecordedError> errors;
  http::Response response;
};

using ApiHandler = std::function<void(web::Context&, store::Database&)>;

// Calls `handler` the way the server does (behind recovery, which turns a
// throw into 500), without a socket.
Answer callApi(const ApiHandler& handler, store::Database& db, const std::string& method,
               const std::string& body = "", std::vector<http::Header> headers = {},
               const std::string& target = "/");

}  // namespace tally::testing
