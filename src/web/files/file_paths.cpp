/*
 * Takes the two folders from the environment, each falling back to the default held by a fresh
 * FilePaths.
 */
#include "web/files/file_paths.hpp"

#include "base/environment.hpp"

namespace tally::web {
namespace {

// Stripping stops at one character, so "//" becomes "/" and not an empty path.
std::string folder(const char* variable, const std::string& fallback) {
  std::string path = base::envText(variable, fallback);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::string FilePaths::templatePattern() const { return htmlDir == "/" ? "/*" : htmlDir + "/*"; }

FilePaths readFilePaths() {
  const FilePaths defaults;
  FilePaths paths;
  paths.htmlDir = folder("TALLY_HTML_DIR", defaults.htmlDir);
  paths.scriptsDir = folder("TALLY_SCRIPTS_DIR", defaults.scriptsDir);
  return paths;
}

}  // namespace tally::web
