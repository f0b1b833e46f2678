/*
 * Turns the command's option pairs into one ledger::ExportRequest, reads what it asks for and
 * writes the rendered text to standard output. Wrong usage comes back as false, while a malformed
 * time, a missing file, a store error or a failed write is thrown. The whole text is built before
 * the first byte goes out, so an error while reading leaves standard output empty.
 */
#include "export.hpp"

#include "base/iso_time.hpp"
#include "invocation.hpp"
#include "ledger/export.hpp"
#include "store/database.hpp"
#include "store/defaults.hpp"
#include "store/error.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

namespace tally::admin {

namespace {

// The filter gets the canonical form from base::canonicalTime, not the spelling typed; `option`
// serves only the error text.
std::string timeOf(std::string_view option, std::string_view value) {
  const std::optional<std::string> canonical = base::canonicalTime(value);
  if (!canonical) {
    throw std::runtime_error(
        fmt::format("{}: \"{}\" is not an ISO 8601 date or time (2026-12-14, "
                    "2026-12-14T08:00, 2026-12-14T08:00:00.000Z, ...+01:00)",
                    option, value));
  }
  return *canonical;
}

// Fills `request` from the options; false for one it does not know, a
// missing value, an unknown format or part, or an option given twice.
bool readOptions(const std::vector<std::string_view>& args, ledger::ExportRequest& request) {
  // These flags catch a repeated --format or --what. The two times need none, being optionals that
  // show by themselves whether they were given.
  bool format = false;
  bool part = false;
  // Options come in pairs: for `--from X --to`, i reaches 2 and i + 1 is 3, past the end, so the
  // missing value is refused.
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return false;
    const std::string_view option = args[i];
    const std::string_view value = args[i + 1];
    if (option == "--format" && !format) {
      const auto named = ledger::exportFormatNamed(value);
      if (!named) return false;
      request.format = *named;
      format = true;
    } else if (option == "--what" && !part) {
      const auto named = ledger::exportPartNamed(value);
      if (!named) return false;
      request.part = *named;
      part = true;
    } else if (option == "--from" && !request.filter.from) {
      request.filter.from = timeOf(option, value);
    } else if (option == "--to" && !request.filter.to) {
      request.filter.to = timeOf(option, value);
    } else {
      // A repeated option lands here too, since the second condition of its branch no longer
      // holds.
      return false;
    }
  }
  return true;
}

void writeOut(const std::string& text) {
  // The flush is part of the check: stdio may still hold text in its buffer, and a full disk may
  // then show only when that is written.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    throw std::runtime_error(fmt::format("cannot write the export: {}", std::strerror(errno)));
  }
}

}  // namespace

bool exportTo(const std::string& path, const std::vector<std::string_view>& args) {
  ledger::ExportRequest request;
  if (!readOptions(args, request)) return false;
  // Looked at before the database is opened, so a mistyped path gets the hint about init.
  if (!std::filesystem::is_regular_file(path)) {
    throw std::runtime_error(path + " does not exist; make it with: " + command() + " init");
  }
  std::string text;
  try {
    store::Database db(store::Options{path, store::kBusyTimeoutMs, 1});
    text = ledger::renderExport(ledger::readExport(db, request), request);
  } catch (const store::Error& e) {
    throw std::runtime_error(fmt::format("cannot read {}: {}", path, e.what()));
  }
  writeOut(text);
  return true;
}

}  // namespace tally::admin
