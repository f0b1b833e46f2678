#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace tally::store {

// A positional "?" argument: bound as a 64-bit integer or as text. A text
// argument is not copied; it must outlive the call it is passed to.
class Argument {
 public:
  Argument(std::int64_t v) : value_(v) {}
  Argument(std::string_view v) : value_(v) {}
  Argument(const std::string& v) : value_(std::string_view(v)) {}
  Argument(const char* v) : value_(std::string_view(v)) {}

  const std::variant<std::int64_t, std::string_view>& value() const noexcept { return value_; }

 private:
  std::variant<std::int64_t, std::string_view> value_;
};

}  // namespace tally::store
