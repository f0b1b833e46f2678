#pragma once

#include <cstddef>
#include <string_view>

namespace tally::http {

// How many leading bytes `sniffContentType` looks at; more are ignored.
inline constexpr std::size_t kSniffLength = 512;

// The content type for the extension of `fileName` (letters compared without
// case), or empty when the extension is not known.
std::string_view contentTypeByExtension(std::string_view fileName);

// The content type that the first bytes of a file suggest: markup that starts
// like HTML, the signatures of common image, font, archive and document
// formats, then "text/plain; charset=utf-8" for text without binary control
// bytes, else "application/octet-stream". Never empty.
std::string_view sniffContentType(std::string_view firstBytes);

}  // namespace tally::http
