/*
 * Checks which folders and template pattern readFilePaths derives from two environment variables,
 * each set for one case by a ScopedVariable that restores it when the case ends.
 */
#include "web/files/file_paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace tally::web {
namespace {

// Sets (or, with null, unsets) a variable for one case and puts back what was there.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    // Copied into a string because the pointer from getenv may no longer be good once setenv has
    // run.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariable() {
    // An empty optional means the variable was unset, which is kept apart from one set to an empty
    // text.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would put the old value back a second time, at a moment of its own.
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object; the string literals used here
  // do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(FilePaths, DefaultToTheCheckoutsFoldersAndDropATrailingSlash) {
  struct Case {
    const char* html;
    const char* scripts;
    std::string htmlDir;
    std::string pattern;
    std::string scriptsDir;
  };
  const Case cases[] = {
      {nullptr, nullptr, "html", "html/*", "./scripts"},
      {"", "", "html", "html/*", "./scripts"},
      {"/usr/share/tally/html", "/usr/share/tally/scripts", "/usr/share/tally/html",
       "/usr/share/tally/html/*", "/usr/share/tally/scripts"},
      {"/usr/share/tally/html//", "scripts/", "/usr/share/tally/html", "/usr/share/tally/html/*", "scripts"},
      {"/", "/", "/", "/*", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.html ? c.html : "(unset)") + " " + (c.scripts ? c.scripts : "(unset)"));
    // Named, so that both last until the end of the pass; an unnamed object would put the old
    // value back before readFilePaths runs.
    const ScopedVariable html("TALLY_HTML_DIR", c.html);
    const ScopedVariable scripts("TALLY_SCRIPTS_DIR", c.scripts);
    const FilePaths paths = readFilePaths();
    EXPECT_EQ(paths.htmlDir, c.htmlDir);
    EXPECT_EQ(paths.templatePattern(), c.pattern);
    EXPECT_EQ(paths.scriptsDir, c.scriptsDir);
  }
}

}  // namespace
}  // namespace tally::web
