#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tally::api {

// The rule for the names people give things (people, activities, rewards):
// trimmed of white space at either end, 1 to 64 characters (code points),
// no control characters (C0, DEL, C1). Uniqueness ignoring case is the
// caller's, in the transaction that stores the name.
inline constexpr std::size_t kMostNameCharacters = 64;

struct NameCheck {
  std::string name;     // the trimmed name, when it is acceptable
  std::string problem;  // otherwise a sentence for the person; empty when fine

  bool ok() const noexcept { return problem.empty(); }
};

// `raw` must be well-formed UTF-8 (as every decoded body is).
NameCheck checkName(std::string_view raw);

}  // namespace tally::api
