#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tally::http {

// Cleans a request path as a path rooted at "/": empty and "." segments go,
// ".." drops the segment before it and never climbs above the root. Gives
// the result relative to the root ("" for the root itself, "a/b.js"), or
// nothing when the path holds a NUL byte or a backslash, which no served name
// may contain.
std::optional<std::string> cleanRelativePath(std::string_view requestPath);

// Whether the request path can only name a directory: its last segment is
// empty (a trailing slash), "." or "..". Cleaning drops such a segment, but
// "app.js/" is not the file "app.js" (a file system, too, refuses to open a
// file through a path that goes on after its name).
bool namesDirectory(std::string_view requestPath) noexcept;

// Whether `path` is `root` or lies below it, comparing whole segments. Both
// are taken as they are: pass real paths to ask about the file system.
bool isWithin(const std::filesystem::path& root, const std::filesystem::path& path);

// The real path (symbolic links resolved) of the existing entry `relative`
// below `root`, when it lies within the real path of `root`; nothing when
// either does not exist or a link leads outside.
std::optional<std::filesystem::path> mapBelowRoot(const std::filesystem::path& root,
                                                  std::string_view relative);

}  // namespace tally::http
