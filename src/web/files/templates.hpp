#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace tally::web {

struct TemplateError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The page templates: every file matching a pattern, each parsed as a
// mustache template named by its base name. A template may include any other
// of the set as a partial ("{{> header.html}}"). Immutable once loaded; safe
// to share between threads.
class TemplateSet {
 public:
  // Throws TemplateError when the pattern matches nothing ("html/*: pattern
  // matches no files") or a file cannot be read or fails to parse.
  static TemplateSet load(const std::string& pattern);

  // Names in the order of the start-up listing: the unnamed root first.
  std::vector<std::string> names() const;

  bool contains(const std::string& name) const;

  // Renders with no data. Throws TemplateError when no template has that
  // name or an included partial fails to parse.
  std::string render(const std::string& name) const;

 private:
  std::map<std::string, std::string> sources_;
};

}  // namespace tally::web
