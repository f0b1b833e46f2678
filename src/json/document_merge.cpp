/*
 * Builds one API description from a base document and a list of fragments, recording which
 * document supplied each path and component name. The base's own paths and components are taken
 * out and fed through the same Merge::add as the fragments, ahead of them, so later documents
 * clash with its names and not the reverse. A wrong shape or repeated name throws, which abandons
 * the half-built result.
 */
#include "json/document_merge.hpp"

#include <boost/json.hpp>

#include <map>
#include <string_view>

namespace tally::json {

namespace {

namespace bj = boost::json;

bj::object parseObject(const NamedDocument& document) {
  boost::system::error_code error;
  bj::value value = bj::parse(document.text, error);
  if (error) throw MergeError(document.name + ": not JSON: " + error.message());
  if (!value.is_object()) throw MergeError(document.name + ": not a JSON object");
  return std::move(value.as_object());
}

// operator[] adds a missing key with a null value, which then becomes an empty object, so the
// first document to bring a section also creates it.
bj::object& objectMember(bj::object& parent, std::string_view key, const std::string& where) {
  bj::value& member = parent[key];
  if (member.is_null()) member.emplace_object();
  if (!member.is_object()) throw MergeError(where + ": \"" + std::string(key) + "\" is not an object");
  return member.as_object();
}

// Which fragment each name of one section came from, to name both in a clash.
using Owners = std::map<std::string, std::string, std::less<>>;

// try_emplace leaves an earlier owner in place, so on a clash the message can name the document
// that came first. With "/users" in a.json and then in b.json it reads: b.json: path "/users" is
// in a.json already.
void mergeSection(bj::object& into, const bj::object& from, Owners& owners, std::string_view kind,
                  const std::string& fragment) {
  for (const auto& [key, value] : from) {
    const auto [owner, fresh] = owners.try_emplace(std::string(key), fragment);
    if (!fresh || into.contains(key)) {
      throw MergeError(fragment + ": " + std::string(kind) + " \"" + std::string(key) + "\" is in " +
                       owner->second + " already");
    }
    into.emplace(key, value);
  }
}

struct Merge {
  bj::object document;
  Owners paths;
  std::map<std::string, Owners, std::less<>> components;  // section -> its names

  void add(const bj::object& fragment, const std::string& name) {
    if (const bj::value* paths = fragment.if_contains("paths")) {
      if (!paths->is_object()) throw MergeError(name + ": \"paths\" is not an object");
      mergeSection(objectMember(document, "paths", name), paths->as_object(), this->paths, "path", name);
    }
    const bj::value* sections = fragment.if_contains("components");
    if (!sections) return;
    if (!sections->is_object()) throw MergeError(name + ": \"components\" is not an object");
    bj::object& into = objectMember(document, "components", name);
    for (const auto& [section, entries] : sections->as_object()) {
      if (!entries.is_object()) {
        throw MergeError(name + ": \"components." + std::string(section) + "\" is not an object");
      }
      const std::string kind = "components." + std::string(section) + " entry";
      // Owners are kept per section, so "User" under "schemas" does not clash with "User" under
      // "responses".
      mergeSection(objectMember(into, section, name), entries.as_object(), components[section], kind, name);
    }
  }
};

}  // namespace

std::string mergeDocuments(const NamedDocument& base, const std::vector<NamedDocument>& fragments) {
  bj::object baseObject = parseObject(base);
  for (const std::string_view required : {"openapi", "info"}) {
    if (!baseObject.contains(required)) {
      throw MergeError(base.name + ": the base document has no \"" + std::string(required) + "\"");
    }
  }
  Merge merge;
  // The base's own paths and components go through the same checks, so a
  // fragment cannot shadow them either.
  bj::object own;
  // Both keys must leave the base before add runs; otherwise mergeSection would find each name
  // already in its target and report the base as clashing with itself.
  for (const std::string_view key : {"paths", "components"}) {
    if (const bj::value* value = baseObject.if_contains(key)) own.emplace(key, *value);
    baseObject.erase(key);
  }
  merge.document = std::move(baseObject);
  merge.add(own, base.name);
  for (const NamedDocument& fragment : fragments) {
    const bj::object object = parseObject(fragment);
    // add looks at these two keys alone, so any other member would be dropped silently if it were
    // not refused here.
    for (const auto& [key, value] : object) {
      if (key != "paths" && key != "components") {
        throw MergeError(fragment.name + ": a fragment holds only \"paths\" and \"components\", not \"" +
                         std::string(key) + "\"");
      }
    }
    merge.add(object, fragment.name);
  }
  // Routes last, where a reader looks for them after the shared parts.
  if (bj::value* paths = merge.document.if_contains("paths")) {
    // The value is moved out first because erase destroys the member; emplace then appends it at
    // the end.
    bj::value moved = std::move(*paths);
    merge.document.erase("paths");
    merge.document.emplace("paths", std::move(moved));
  }
  return bj::serialize(merge.document);
}

}  // namespace tally::json
