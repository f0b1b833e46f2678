// tally-api-doc: the build's step that merges the API description fragments
// into one document (see document_merge.hpp), writes it as a file, and writes
// a C++ source that holds the same bytes for the service to serve:
//
//   tally-api-doc OUT_JSON OUT_CPP BASE_JSON [FRAGMENT_JSON...]
//
// OUT_CPP defines `std::string_view tally::api::apiDocument() noexcept`
// (declared in api/ops/api_document.hpp). On any failure it prints one line
// naming the file and the fault, leaves neither output behind and exits 1,
// so that the build stops there.

#include "json/document_merge.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

using tally::json::MergeError;
using tally::json::NamedDocument;

NamedDocument readDocument(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw MergeError(path.string() + ": cannot be read");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw MergeError(path.string() + ": cannot be read");
  return {path.filename().string(), std::move(text)};
}

// The bytes as an array initialiser, so that no text in the document can end
// a literal early.
std::string sourceHolding(const std::string& text) {
  std::string source =
      "// Made by tally-api-doc from docs/api/*.json at build time; edit those, not this.\n"
      "#include \"api/ops/api_document.hpp\"\n\n"
      "namespace tally::api {\n\n"
      "namespace {\n"
      "constexpr char kDocument[] = {\n";
  constexpr std::size_t kPerLine = 24;
  for (std::size_t i = 0; i < text.size(); ++i) {
    source += std::to_string(static_cast<int>(static_cast<unsigned char>(text[i])));
    source += (i + 1) % kPerLine == 0 ? ",\n" : ",";
  }
  source +=
      "0};\n"
      "}  // namespace\n\n"
      "std::string_view apiDocument() noexcept { return {kDocument, sizeof kDocument - 1}; }\n\n"
      "}  // namespace tally::api\n";
  return source;
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) throw MergeError(path.string() + ": cannot be written");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("usage: tally-api-doc OUT_JSON OUT_CPP BASE_JSON [FRAGMENT_JSON...]\n", stderr);
    return 2;
  }
  const std::filesystem::path json = argv[1];
  const std::filesystem::path source = argv[2];
  std::error_code ignored;
  std::filesystem::remove(json, ignored);
  std::filesystem::remove(source, ignored);
  try {
    const NamedDocument base = readDocument(argv[3]);
    std::vector<NamedDocument> fragments;
    for (int i = 4; i < argc; ++i) fragments.push_back(readDocument(argv[i]));
    const std::string merged = tally::json::mergeDocuments(base, fragments);
    writeFile(json, merged);
    writeFile(source, sourceHolding(merged));
  } catch (const std::exception& e) {
    std::filesystem::remove(json, ignored);
    std::filesystem::remove(source, ignored);
    std::fprintf(stderr, "tally-api-doc: %s\n", e.what());
    return 1;
  }
  return 0;
}
