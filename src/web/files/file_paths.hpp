#pragma once

#include <string>

namespace tally::web {

// Where the service finds the files it serves. Each defaults to the path
// relative to the working directory that a source checkout has, so a
// service started in the checkout needs neither setting.
struct FilePaths {
  std::string htmlDir = "html";          // TALLY_HTML_DIR: the page templates
  std::string scriptsDir = "./scripts";  // TALLY_SCRIPTS_DIR: served below /scripts/

  // The templates: every file of htmlDir.
  std::string templatePattern() const;
};

// Reads TALLY_HTML_DIR and TALLY_SCRIPTS_DIR. A trailing slash is dropped
// ("/srv/html/" and "/srv/html" are one folder); an empty variable counts
// as unset. Whether the folders exist is for the template loader and the
// file handler to say.
FilePaths readFilePaths();

}  // namespace tally::web
