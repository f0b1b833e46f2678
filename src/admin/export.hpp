#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tally::admin {

// `tally-admin export [--format csv|json] [--what history|users|activities]
// [--from ISO] [--to ISO]`: writes the export of the database at `path`
// (see api::renderExport) to standard output. Gives false for arguments it
// does not take (the caller prints the usage). Throws std::runtime_error for
// a malformed time, a database that cannot be read, and output that cannot
// be written (a full disk behind a redirection).
bool exportTo(const std::string& path, const std::vector<std::string_view>& args);

}  // namespace tally::admin
