#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace tally::json {

// One JSON document and the name it is known by in messages (its file name).
struct NamedDocument {
  std::string name;
  std::string text;
};

// Why fragments could not be merged; the message names the fragment (and,
// for a duplicate, the fragment that had the name first).
class MergeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Merges API description fragments into one document. `base` is the whole
// document but for its routes: an object with "openapi" and "info", and
// optionally "servers", "paths" and "components". Each fragment is an object
// with only "paths" and "components" (each optional), whose members join the
// base's: every path, and every entry of each section of "components"
// ("schemas", "securitySchemes", ...), must be new, so that no two areas
// describe one route or reuse one schema's name. Members keep their order:
// the base's first, then each fragment's in the order given. Gives the
// merged document as compact JSON text. Throws MergeError for text that is
// not JSON, a wrong shape, or a duplicate.
std::string mergeDocuments(const NamedDocument& base, const std::vector<NamedDocument>& fragments);

}  // namespace tally::json
