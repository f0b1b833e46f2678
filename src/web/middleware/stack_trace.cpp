/*
 * Captures the calling thread's return addresses, turns them into symbol strings and demangles the
 * C++ names, one numbered line per frame. A symbol that cannot be parsed or demangled is printed
 * as it came.
 */
#include "web/middleware/stack_trace.hpp"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <string_view>

#include <fmt/format.h>

namespace tally::web {

namespace {

struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};

// backtrace_symbols gives "binary(mangled+0x1f) [0xaddr]"; the mangled name
// is replaced by its readable form when it has one.
std::string readable(std::string_view symbol) {
  // For "app(_Z3foov+0x1f) [0x40]" the name between the bracket and the plus is demangled, giving
  // "foo() [0x40]". In "app(+0x1f)" the plus follows the bracket directly, so there is no name to
  // demangle.
  const auto open = symbol.find('(');
  const auto plus = symbol.find('+', open);
  if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1) {
    return std::string(symbol);
  }
  const std::string mangled(symbol.substr(open + 1, plus - open - 1));
  int status = 0;
  std::unique_ptr<char, FreeDeleter> name(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status));
  if (status != 0 || !name) return std::string(symbol);
  return fmt::format("{}{}", name.get(), symbol.substr(symbol.find(')', plus) + 1));
}

}  // namespace

std::string stackTrace(int skip) {
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  // The strings live in the same malloc block as the array, so one free releases both.
  std::unique_ptr<char*, FreeDeleter> symbols(::backtrace_symbols(frames, count));
  std::string out;
  // Frame 0 is this function itself, hence the extra one. Numbering restarts at 0 after the
  // skipped frames.
  for (int i = skip + 1; i < count; ++i) {
    const std::string_view symbol = symbols ? std::string_view(symbols.get()[i]) : std::string_view("?");
    out += fmt::format("    #{} {}\n", i - skip - 1, readable(symbol));
  }
  return out;
}

}  // namespace tally::web
