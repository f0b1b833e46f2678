/*
 * Answers with the rendered "index.html", taken from a set loaded for this request in debug mode
 * and from the shared one otherwise.
 */
#include "web/files/page.hpp"

#include "http/security_headers.hpp"
#include "web/mode.hpp"

namespace tally::web {

Handler getIndex(std::shared_ptr<const TemplateSet> loaded, std::string pattern) {
  return [loaded = std::move(loaded), pattern = std::move(pattern)](Context& c) {
    http::setSecurityHeaders(c.response);
    // A template that fails to parse here throws, and recovery answers 500.
    const TemplateSet fresh = debugMode() ? TemplateSet::load(pattern) : TemplateSet{};
    const TemplateSet& set = debugMode() ? fresh : *loaded;
    if (!set.contains("index.html")) {
      c.recordError({"template \"index.html\" is not in the set loaded from " + pattern, {}, true});
      c.status(500);
      c.writeHeaderNow();
      return;
    }
    // Rendering can throw, so it comes before the status and the write: the head is then still
    // open for an error reply.
    std::string page = set.render("index.html");
    c.status(200);
    c.response.setHeader("Content-Type", "text/html; charset=utf-8");
    c.write(page);
  };
}

}  // namespace tally::web
