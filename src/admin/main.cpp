// tally-admin: the operator's tool for a Tally database.

#include "init.hpp"

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* kUsage =
    "usage: tally-admin [--database PATH] COMMAND\n"
    "\n"
    "commands:\n"
    "  init [--demo]   create the database file with its tables (with --demo, a few activities too)\n"
    "\n"
    "PATH defaults to ./database/data.db.\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  std::string path = "./database/data.db";
  if (args.size() >= 2 && args[0] == "--database") {
    path = std::string(args[1]);
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return usage();

  try {
    if (args[0] == "init") {
      tally::admin::InitOptions options;
      options.path = path;
      for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] != "--demo") return usage();
        options.demo = true;
      }
      tally::admin::initDatabase(options);
      std::printf("created %s\n", path.c_str());
      return 0;
    }
    if (args[0] == "--help" || args[0] == "help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    return usage();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tally-admin: %s\n", e.what());
    return 1;
  }
}
