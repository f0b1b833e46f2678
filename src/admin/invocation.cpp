/*
 * Keeps the name for printed hints in one function-local string, which setInvokedAs replaces and
 * command reads.
 */
#include "invocation.hpp"

namespace tally::admin {
namespace {

std::string& invoked() {
  static std::string name = "tally-admin";
  return name;
}

}  // namespace

void setInvokedAs(std::string_view argv0) {
  invoked() = argv0.find('/') == std::string_view::npos ? "tally-admin" : std::string(argv0);
}

const std::string& command() { return invoked(); }

}  // namespace tally::admin
