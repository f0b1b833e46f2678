/*
 * Backs the fuzz targets with a failure report, a scratch folder, file helpers and a UTF-8 check.
 * A TempTree chooses its base folder once, when built, and targets then work below its path.
 * Failing to create the folder or to write a file throws, while errors in removing the folder are
 * dropped.
 */
#include "fuzz_support.hpp"

#include "base/utf8.hpp"
#include "json/decode.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace tally::fuzz {

void fail(std::string_view what, std::string_view detail) {
  // The explicit precision is needed because a string_view need not end in a NUL.
  std::fprintf(stderr, "\nfuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) std::fprintf(stderr, "%.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

namespace {

// Memory-backed when the system has it: the request target writes to SQLite
// for most inputs, and waiting for a disk would be most of its time.
std::filesystem::path scratchBase() {
  std::error_code error;
  const std::filesystem::path shm = "/dev/shm";
  // With the error_code overload a missing /dev/shm is simply false, not an exception.
  if (std::filesystem::is_directory(shm, error) && ::access(shm.c_str(), W_OK) == 0) return shm;
  return std::filesystem::temp_directory_path();
}

}  // namespace

TempTree::TempTree() {
  // mkdtemp overwrites the six X in place, so path_ may be set only after the call.
  std::string pattern = (scratchBase() / "tally-fuzz-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  path_ = pattern;
}

TempTree::~TempTree() {
  // Taking the error here keeps remove_all from throwing out of a destructor, which would end the
  // program.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void writeFile(const std::filesystem::path& path, std::string_view content) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool validUtf8(std::string_view text) {
  // Each turn drops one valid piece from the front; empty text counts as valid.
  while (!text.empty()) {
    const base::Utf8Piece unit = base::firstUtf8Piece(text);
    if (!unit.valid) return false;
    text.remove_prefix(unit.size);
  }
  return true;
}

}  // namespace tally::fuzz
