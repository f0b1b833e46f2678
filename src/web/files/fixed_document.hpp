#pragma once

#include "web/context.hpp"

#include <string>
#include <string_view>

namespace tally::web {

// The entity tag of `body`: a strong tag (quoted) that changes whenever a
// byte of it does.
std::string entityTagOf(std::string_view body);

// Whether the If-None-Match list `header` names `tag` (weakly compared, as
// the header is meant to be) or is "*".
bool namesEntityTag(std::string_view header, std::string_view tag);

// The handler of a route that serves one fixed text, known for the life of
// the process (`body` must outlive the handler): 200 with `contentType`, its
// ETag and "Cache-Control: no-cache", so that a client keeps it and asks
// again cheaply; 304 with the ETag and no body when If-None-Match names that
// tag (weakly compared, as the header is meant to be) or is "*". Every reply carries the headers of
// setSecurityHeaders. Needs no session and reads no file.
Handler fixedDocument(std::string_view body, std::string contentType);

}  // namespace tally::web
