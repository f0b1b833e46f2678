#pragma once

#include <string>

namespace tally::admin {

struct InitOptions {
  std::string path = "./database/data.db";
  bool demo = false;  // also add a few activities to start with
};

// Creates the database directory and file with the schema, in WAL journal
// mode. Refuses (throws std::runtime_error) when the file already exists.
void initDatabase(const InitOptions& options);

}  // namespace tally::admin
