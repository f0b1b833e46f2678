#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tally::base {

// The rule for the names people give things (people, activities, rewards),
// for the service and for tally-admin alike: trimmed of white space at
// either end, well-formed UTF-8, 1 to 64 characters (code points), and none
// of the characters that show nothing or change how the rest shows: controls
// (Unicode category Cc: C0, DEL, C1), format characters (Cf: bidirectional
// controls such as U+202E, zero-width spaces and joiners, the byte order
// mark) and the line and paragraph separators (Zl, Zp).
inline constexpr std::size_t kMostNameCharacters = 64;

struct NameCheck {
  std::string name;     // the trimmed name, when it is acceptable
  std::string problem;  // otherwise a sentence for the person; empty when fine

  bool ok() const noexcept { return problem.empty(); }
};

NameCheck checkName(std::string_view raw);

// What makes two names the same name: compared by their keys, the text in
// Unicode normal form C, case folded (full folding, so "STRASSE" and
// "straße" are one name), and in form C again. Names are unique by key, and a
// login finds a name by it. Text that is not well-formed UTF-8 is its own
// key, byte for byte. Thread-safe.
std::string nameKey(std::string_view name);

}  // namespace tally::base
