#pragma once

#include "store/defaults.hpp"

#include <string>

namespace tally::admin {

struct InitOptions {
  std::string path{store::kDefaultPath};
  bool demo = false;  // also add a few activities and the user "demo" to start with
};

struct InitResult {
  // With `demo`: the password of the user "demo" (role "admin"), made up at
  // random. It is stored only as a hash; this is the one time it is known.
  std::string demoPassword;
};

inline constexpr const char* kDemoUser = "demo";
inline constexpr const char* kDemoRole = "admin";

// Creates the database directory and file with the schema, in WAL journal
// mode. Refuses (throws std::runtime_error) when the file already exists.
InitResult initDatabase(const InitOptions& options);

}  // namespace tally::admin
