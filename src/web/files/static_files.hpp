#pragma once

#include "web/context.hpp"

#include <string>

namespace tally::web {

// The handler of a wildcard route "<prefix>/*filepath" that serves the files
// below the directory `root` for GET and HEAD. The parameter is cleaned so no
// path reaches above `root`; directories are never listed; a path that
// names a directory (a trailing slash, a last "." or "..") and what cannot
// be opened as a regular file answer 404 with an empty body. Files go out with
// a content type by extension (else by their first bytes), Last-Modified,
// single and multiple byte ranges and conditional requests. Every reply
// carries the headers of setSecurityHeaders and "Cache-Control: no-cache".
Handler staticFiles(std::string root);

}  // namespace tally::web
