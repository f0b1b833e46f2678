/*
 * Loads page templates into a map from base name to source text and renders them from it. Loading
 * parses each file only to report errors early; rendering parses the requested page again and
 * offers the whole set to it as partials. Rendering changes nothing in the set.
 */
#include "web/files/templates.hpp"

#include <glob.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <mustache.hpp>

namespace tally::web {

namespace {

namespace mustache = kainjow::mustache;

// glob allocates the path list inside the struct, so globfree must run before delete; this also
// happens when matching throws.
struct GlobDeleter {
  void operator()(glob_t* g) const noexcept {
    globfree(g);
    delete g;
  }
};

std::vector<std::string> matching(const std::string& pattern) {
  std::unique_ptr<glob_t, GlobDeleter> found(new glob_t{});
  const int rc = ::glob(pattern.c_str(), 0, nullptr, found.get());
  if (rc == GLOB_NOMATCH) throw TemplateError(pattern + ": pattern matches no files");
  if (rc != 0) throw TemplateError(pattern + ": cannot be searched");
  // The paths are copied into strings before `found` frees the originals.
  return {found->gl_pathv, found->gl_pathv + found->gl_pathc};
}

std::string readSource(const std::string& path) {
  if (std::filesystem::is_directory(path)) throw TemplateError("read " + path + ": is a directory");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw TemplateError("open " + path + ": cannot be read");
  std::ostringstream text;
  // An empty file sets the fail bit on `text`, not on `in`, and so gives an empty source.
  text << in.rdbuf();
  if (in.bad()) throw TemplateError("read " + path + ": failed");
  return text.str();
}

}  // namespace

TemplateSet TemplateSet::load(const std::string& pattern) {
  TemplateSet set;
  for (const std::string& path : matching(pattern)) {
    std::string source = readSource(path);
    const mustache::mustache parsed(source);
    if (!parsed.is_valid()) {
      throw TemplateError("template: " + path + ": " + parsed.error_message());
    }
    // Only the base name is the key: if a pattern matches a/x.html and b/x.html, the later one
    // replaces the earlier.
    set.sources_[std::filesystem::path(path).filename().string()] = std::move(source);
  }
  return set;
}

std::vector<std::string> TemplateSet::names() const {
  // The set's unnamed root is listed, as the first and empty name.
  std::vector<std::string> names{""};
  for (const auto& [name, source] : sources_) names.push_back(name);
  return names;
}

bool TemplateSet::contains(const std::string& name) const { return sources_.contains(name); }

std::string TemplateSet::render(const std::string& name) const {
  const auto found = sources_.find(name);
  if (found == sources_.end()) throw TemplateError("template \"" + name + "\" is not in the set");

  // Every template of the set can be included by name as a partial.
  mustache::data data{mustache::data::type::object};
  for (const auto& [partialName, source] : sources_) {
    // The lambda keeps a pointer into the map, which stays valid because the set isn't changed
    // while `data` is in use.
    const std::string* text = &source;
    data.set(partialName, mustache::partial{[text] { return *text; }});
  }
  mustache::mustache page(found->second);
  std::string out = page.render(data);
  // Checked again after rendering, since an included partial may fail only then.
  if (!page.is_valid()) throw TemplateError("template " + name + ": " + page.error_message());
  return out;
}

}  // namespace tally::web
