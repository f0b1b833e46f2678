#pragma once

// What the fuzz targets share. A failed check prints what broke and aborts;
// libFuzzer reports that as a crash and keeps the input that caused it.

#include <filesystem>
#include <string>
#include <string_view>

namespace tally::fuzz {

[[noreturn]] void fail(std::string_view what, std::string_view detail = {});

inline void check(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) fail(what, detail);
}

// A fresh directory in memory (/dev/shm) or else below the temporary folder,
// removed with all it holds when the object goes (at exit, for the targets'
// static trees).
class TempTree {
 public:
  TempTree();
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `path`, creating parent directories. Throws on failure.
void writeFile(const std::filesystem::path& path, std::string_view content);
std::string readFile(const std::filesystem::path& path);

// Whether `text` is well-formed UTF-8.
bool validUtf8(std::string_view text);

// Whether `haystack` holds `needle`.
inline bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace tally::fuzz
