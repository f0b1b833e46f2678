#include "web/middleware/recovery.hpp"

#include "base/ascii.hpp"
#include "base/text.hpp"
#include "base/waiting.hpp"
#include "web/middleware/log_line.hpp"
#include "web/middleware/stack_trace.hpp"
#include "web/mode.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace tally::web {

namespace {

constexpr std::string_view kRed = "\033[31m";
constexpr std::string_view kReset = "\033[0m";

void writeToStderr(std::string_view text) { base::writeAll(STDERR_FILENO, text); }

// A client that went away while its reply was written: nothing to answer and
// nothing the operator must act on beyond a note.
bool brokenConnection(const std::exception& failure) {
  if (const auto* system = dynamic_cast<const std::system_error*>(&failure)) {
    const int code = system->code().value();
    if (system->code().category() == std::generic_category() ||
        system->code().category() == std::system_category()) {
      if (code == EPIPE || code == ECONNRESET) return true;
    }
  }
  const std::string_view what = failure.what();
  return what.find("broken pipe") != std::string_view::npos ||
         what.find("connection reset by peer") != std::string_view::npos;
}

std::string describe(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

bool carriesCredentials(std::string_view name) noexcept {
  // These cover Cookie, Set-Cookie, Authorization, Proxy-Authorization,
  // X-Api-Key, X-Auth-Token, X-CSRF-Token and the many private names of the
  // same kind that clients and proxies make up.
  constexpr std::string_view kParts[] = {"cookie",   "auth",    "token",   "secret",
                                         "password", "api-key", "api_key", "apikey"};
  for (const std::string_view part : kParts) {
    if (base::containsIgnoringCase(name, part)) return true;
  }
  return false;
}

std::string maskedHead(const http::Request& request) {
  // The method and the names are tokens, which the parser lets through only
  // in printable ASCII; the target and the values may hold any other byte.
  std::string head = fmt::format("{} {} HTTP/{}.{}\r\n", request.method, base::quote(request.target),
                                 request.version / 10, request.version % 10);
  for (const http::Header& h : request.headers) {
    head += fmt::format("{}: {}\r\n", h.name,
                        carriesCredentials(h.name) ? std::string("*") : base::quote(h.value));
  }
  head += "\r\n";
  return head;
}

Handler recovery(RecoveryOptions options) {
  auto write =
      options.write ? std::move(options.write) : std::function<void(std::string_view)>(writeToStderr);
  return [write = std::move(write)](Context& c) {
    std::exception_ptr failure;
    bool broken = false;
    try {
      c.next();
      return;
    } catch (const base::WouldWait&) {
      // Not a failure: the server runs the request again where it may wait.
      throw;
    } catch (const std::exception& e) {
      failure = std::current_exception();
      broken = brokenConnection(e);
    } catch (...) {
      failure = std::current_exception();
    }

    const auto now = std::chrono::system_clock::now();
    const std::string message = describe(failure);
    std::string report = fmt::format("\n\n{}{} ", kRed, formatLocalTime(now, " "));
    if (broken) {
      report += fmt::format("{}\n{}{}", message, maskedHead(c.request), kReset);
    } else if (debugMode()) {
      report += fmt::format("[Recovery] {} panic recovered:\n{}\n{}\n{}{}", formatLocalTime(now, " - "),
                            maskedHead(c.request), message, stackTrace(1), kReset);
    } else {
      report += fmt::format("[Recovery] {} panic recovered:\n{}\n{}{}", formatLocalTime(now, " - "), message,
                            stackTrace(1), kReset);
    }
    report += '\n';
    write(report);

    if (broken) {
      c.recordError({message, {}, true});
      c.dropReply();
      c.abort();
      return;
    }
    c.abort();
    c.status(500);
    if (!c.written()) {
      c.response.body.clear();
      c.response.headers.clear();
      c.writeHeaderNow();
    }
  };
}

}  // namespace tally::web
