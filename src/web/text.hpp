#pragma once

#include <string_view>

namespace tally::web {

// Whether two ASCII texts (header names, extensions) are equal when letter
// case is ignored.
bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept;

// Writes all of `text` to the file descriptor, going on after partial writes
// and interruptions; gives up silently on any other error, since the
// descriptors it serves (standard output and error) have nowhere left to
// report to. One call per line keeps lines of concurrent requests apart.
void writeAll(int fd, std::string_view text) noexcept;

}  // namespace tally::web
