// Maps arbitrary request paths below a scripts folder whose neighbours hold
// secrets and whose links lead out, and checks that nothing outside the
// folder is ever opened or served: the cleaned path never climbs, the mapped
// path stays below the root, and the handler answers only with the bytes of
// files that live inside.

#include "fuzz_support.hpp"

#include "http/static_path.hpp"
#include "http/target.hpp"
#include "web/context.hpp"
#include "web/files/static_files.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace tally;
namespace fs = std::filesystem;

constexpr std::string_view kSecret = "SECRET-OUTSIDE-THE-ROOT";

struct Tree {
  Tree() {
    fuzz::writeFile(dir / "secret.txt", kSecret);
    fuzz::writeFile(dir / "database/data.db", std::string(kSecret) + " database");
    fuzz::writeFile(dir / "scripts-old/old.js", std::string(kSecret) + " sibling");
    fuzz::writeFile(dir / "scripts/app.js", "console.log('app');\n");
    fuzz::writeFile(dir / "scripts/sub/page.css", "body { color: teal; }\n");
    fuzz::writeFile(dir / "scripts/a b%2e.txt", "an odd name\n");
    for (const auto& entry : fs::recursive_directory_iterator(dir / "scripts")) {
      if (entry.is_regular_file()) inside.push_back(fuzz::readFile(entry.path()));
    }
    fs::create_symlink("../secret.txt", dir / "scripts/leak.txt");
    fs::create_symlink("..", dir / "scripts/up");
    fs::create_symlink(dir / "database", dir / "scripts/db");
    fs::create_symlink("sub/page.css", dir / "scripts/inside.css");
    fs::create_symlink("loop", dir / "scripts/loop");
    root = fs::canonical(dir / "scripts");
  }

  fuzz::TempTree dir;
  fs::path root;
  std::vector<std::string> inside;  // the contents of the files that may be served
  web::Handler handler = web::staticFiles((dir / "scripts").string());
};

Tree& tree() {
  static Tree t;
  return t;
}

void checkCleaned(std::string_view path) {
  const auto cleaned = http::cleanRelativePath(path);
  if (!cleaned) return;
  fuzz::check(!cleaned->starts_with('/'), "a cleaned path is absolute", *cleaned);
  std::string_view rest = *cleaned;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    fuzz::check(!segment.empty() && segment != "." && segment != "..", "a cleaned path keeps a step",
                *cleaned);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
  }
  fuzz::check(http::cleanRelativePath("/" + *cleaned) == cleaned, "cleaning a cleaned path changes it",
              *cleaned);

  if (const auto mapped = http::mapBelowRoot(tree().root, *cleaned)) {
    fuzz::check(http::isWithin(tree().root, *mapped), "a path maps outside the root", mapped->string());
  }
}

// Serves `param` as the wildcard parameter of "/scripts/*filepath".
void checkServed(const std::string& param) {
  http::Request request;
  request.method = "GET";
  request.path = "/scripts" + param;
  const web::HandlerChain chain{tree().handler};
  web::Context context(request, chain);
  context.setParam("filepath", param);
  context.next();

  const http::Response& reply = context.response;
  fuzz::check(reply.status == 200 || reply.status == 404, "an unexpected status for a plain GET",
              std::to_string(reply.status));
  fuzz::check(!fuzz::contains(reply.body, kSecret), "a file outside the root was served", param);
  if (reply.status == 200) {
    bool known = false;
    for (const std::string& content : tree().inside) known = known || content == reply.body;
    fuzz::check(known, "a 200 whose body is no file inside the root", param);
  } else {
    fuzz::check(reply.body.empty(), "a 404 with a body", param);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  checkCleaned(input);

  // The parameter as the router hands it over: the decoded rest of the path,
  // from its "/".
  checkServed(input.starts_with('/') ? input : "/" + input);

  // The same bytes as a raw request target under "/scripts", decoded first.
  if (const auto target = http::parseTarget("/scripts/" + input)) {
    if (target->path.starts_with("/scripts/")) checkServed(target->path.substr(8));
  }
  return 0;
}
