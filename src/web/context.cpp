/*
 * Carries one request through its handler chain while buffering the reply. next() advances an
 * index that nested calls share, and abort() moves it past the chain's end. Once written_ is set,
 * status() keeps the code it has. complete() records a send error before the hooks run, so they
 * can see it.
 */
#include "web/context.hpp"

#include "web/mode.hpp"

#include <fmt/format.h>

namespace tally::web {

// Both arguments are kept by reference, so they must outlive this Context.
Context::Context(http::Request& req, const HandlerChain& chain) : request(req), chain_(chain) {
  if (!request.routed) request.routed = std::chrono::steady_clock::now();
}

void Context::next() {
  // Each handler may call next() itself; the index makes sure that every
  // handler runs once however the chain is entered.
  while (index_ < chain_.size()) {
    const Handler& handler = chain_[index_++];
    handler(*this);
  }
}

void Context::status(int code) {
  if (code == response.status) return;
  if (written_) {
    debugPrint(
        fmt::format("[WARNING] Headers were already written. Wanted to override status code {} with {}\n",
                    response.status, code));
    return;
  }
  response.status = code;
}

void Context::write(std::string_view bytes) {
  written_ = true;
  response.body.append(bytes);
}

bool Context::bodyAllowed() const noexcept {
  return http::statusAllowsBody(response.status) && request.method != "HEAD";
}

void Context::setParam(std::string name, std::string value) {
  params_.emplace_back(std::move(name), std::move(value));
}

std::string_view Context::param(std::string_view name) const noexcept {
  for (const auto& [n, v] : params_) {
    if (n == name) return v;
  }
  return {};
}

void Context::complete(std::string_view sendError) {
  if (!sendError.empty()) {
    recordError({std::string(sendError), {}, true});
  }
  // Moved out first: a hook that registers another would otherwise grow the vector being looped
  // over.
  auto hooks = std::move(completed_);
  completed_.clear();
  for (auto& hook : hooks) hook(*this);
}

}  // namespace tally::web
