/*
 * Puts a request together by hand, runs the handler behind recovery in a chain of two, and copies
 * the outcome from the Context into an Answer.
 */
#include "support/api_call.hpp"

#include "http/target.hpp"
#include "web/middleware/recovery.hpp"

namespace tally::testing {

Answer callApi(const ApiHandler& handler, store::Database& db, const std::string& method,
               const std::string& body, std::vector<http::Header> headers, const std::string& target) {
  http::Request request;
  request.method = method;
  request.target = target;
  auto parsed = http::parseTarget(target);
  request.path = parsed->path;
  request.query = parsed->query;
  request.headers = std::move(headers);
  request.body = body;
  request.peerAddress = request.clientAddress = "127.0.0.1";

  const web::HandlerChain chain{web::recovery({[](std::string_view) {}}),
                                [&](web::Context& c) { handler(c, db); }};
  web::Context c(request, chain);
  c.next();
  Answer a;
  a.status = c.response.status;
  // Where the Context allows no body, the answer's body is empty even if the handler wrote one;
  // the copied response still holds it.
  a.body = c.bodyAllowed() ? c.response.body : std::string();
  a.contentType = std::string(c.response.header("Content-Type"));
  a.errors = c.errors();
  a.response = c.response;
  return a;
}

}  // namespace tally::testing
