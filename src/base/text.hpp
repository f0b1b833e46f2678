#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tally::base {

// `text` in double quotes, with backslash escapes for quotation marks,
// backslashes, control and other unprintable characters, and invalid UTF-8
// bytes as \x.. . What it gives is printable ASCII and well-formed UTF-8
// without controls, so text from a request can go to a terminal or a log
// without moving the cursor, changing colours or hiding part of a line.
// Every line that shows request text (the log line, the recovery report,
// debug messages) quotes it with this one function.
std::string quote(std::string_view text);

// Characters as a log line counts them for its columns: one per code point,
// one per byte that is not part of well-formed UTF-8.
std::size_t countCharacters(std::string_view text) noexcept;

// Writes all of `text` to the file descriptor, going on after partial writes
// and interruptions; gives up silently on any other error, since the
// descriptors it serves (standard output and error) have nowhere left to
// report to. One call per line keeps lines of concurrent requests apart.
// Gives how many bytes went out: all of them unless it gave up.
std::size_t writeAll(int fd, std::string_view text) noexcept;

}  // namespace tally::base
