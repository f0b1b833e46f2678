#include "json/document_merge.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tally::json {
namespace {

// Has no "paths", which shows where the merge puts them, and already holds FieldError and session
// for fragments to collide with.
const NamedDocument kBase{"base.json", R"({"openapi": "3.1.0", "info": {"title": "T"},
  "components": {"schemas": {"FieldError": {"type": "object"}},
                 "securitySchemes": {"session": {"type": "apiKey"}}}})"};

std::string mergeError(const NamedDocument& base, const std::vector<NamedDocument>& fragments) {
  try {
    // The prefix keeps an unexpected success from matching an expected message and puts the merged
    // text into the failure output.
    return "merged: " + mergeDocuments(base, fragments);
  } catch (const MergeError& e) {
    return e.what();
  }
}

TEST(DocumentMerge, FragmentsJoinTheBaseInOrderWithRoutesLast) {
  const std::vector<NamedDocument> fragments{
      {"ledger.json", R"({"paths": {"/b": {"get": {}}, "/a": {"post": {}}},
                          "components": {"schemas": {"LedgerTask": {"type": "object"}}}})"},
      {"session.json", R"({"components": {"schemas": {"SessionUser": {}}, "parameters": {"P": {}}}})"},
      {"empty.json", "{}"},
  };
  EXPECT_EQ(
      mergeDocuments(kBase, fragments),
      R"({"openapi":"3.1.0","info":{"title":"T"},"components":{"schemas":{"FieldError":{"type":"object"},)"
      R"("LedgerTask":{"type":"object"},"SessionUser":{}},"securitySchemes":{"session":{"type":"apiKey"}},)"
      R"("parameters":{"P":{}}},"paths":{"/b":{"get":{}},"/a":{"post":{}}}})");
  EXPECT_EQ(
      mergeDocuments(kBase, {}),
      R"({"openapi":"3.1.0","info":{"title":"T"},"components":{"schemas":{"FieldError":{"type":"object"}},)"
      R"("securitySchemes":{"session":{"type":"apiKey"}}}})");
}

TEST(DocumentMerge, EachFaultNamesTheFragmentAndStopsTheMerge) {
  const NamedDocument ledger{"ledger.json", R"({"paths": {"/login": {"get": {}}},
                                                "components": {"schemas": {"LedgerTask": {}}}})"};
  struct Case {
    const char* what;
    NamedDocument base;
    std::vector<NamedDocument> fragments;
    std::string message;
  };
  const std::vector<Case> cases{
      {"a path in two fragments",
       kBase,
       {ledger, {"manage.json", R"({"paths": {"/login": {"post": {}}}})"}},
       R"(manage.json: path "/login" is in ledger.json already)"},
      {"a schema in two fragments",
       kBase,
       {ledger, {"rewards.json", R"({"components": {"schemas": {"LedgerTask": {}}}})"}},
       R"(rewards.json: components.schemas entry "LedgerTask" is in ledger.json already)"},
      {"a schema of the base again",
       kBase,
       {{"ops.json", R"({"components": {"schemas": {"FieldError": {}}}})"}},
       R"(ops.json: components.schemas entry "FieldError" is in base.json already)"},
      {"a security scheme again",
       kBase,
       {{"data.json", R"({"components": {"securitySchemes": {"session": {}}}})"}},
       R"(data.json: components.securitySchemes entry "session" is in base.json already)"},
      {"a top-level member other than paths and components",
       kBase,
       {{"scale.json", R"({"paths": {}, "path": {"/x": {}}})"}},
       R"(scale.json: a fragment holds only "paths" and "components", not "path")"},
      {"paths that are a list",
       kBase,
       {{"backup.json", R"({"paths": []})"}},
       R"(backup.json: "paths" is not an object)"},
      {"a section that is not an object",
       kBase,
       {{"ops.json", R"({"components": {"schemas": 1}})"}},
       R"(ops.json: "components.schemas" is not an object)"},
      {"a fragment that is not JSON", kBase, {{"bad.json", R"({"paths": {)"}}, "bad.json: not JSON: "},
      {"a fragment that is a list", kBase, {{"list.json", "[]"}}, "list.json: not a JSON object"},
      {"a base without openapi",
       {"base.json", R"({"info": {}})"},
       {},
       R"(base.json: the base document has no "openapi")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string got = mergeError(c.base, c.fragments);
    EXPECT_EQ(got.substr(0, c.message.size()), c.message) << got;
  }
}

}  // namespace
}  // namespace tally::json
