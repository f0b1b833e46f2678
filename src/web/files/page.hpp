#pragma once

#include "web/context.hpp"
#include "web/files/templates.hpp"

#include <memory>
#include <string>

namespace tally::web {

// `getIndex`: the template "index.html" as the page, 200 "text/html;
// charset=utf-8". In debug mode the set is loaded again from `pattern` for
// each request, so edits show at once; otherwise `loaded` serves. A set
// without "index.html" answers 500 and notes why on the request's log line.
// Every reply carries the headers of setSecurityHeaders.
Handler getIndex(std::shared_ptr<const TemplateSet> loaded, std::string pattern);

}  // namespace tally::web
