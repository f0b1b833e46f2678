#include "init.hpp"

#include "store/connection.hpp"
#include "store/database.hpp"
#include "store/private_file.hpp"
#include "store/schema.hpp"
#include "users.hpp"

#include <filesystem>
#include <stdexcept>

namespace tally::admin {

namespace {

constexpr const char* kDemoActivities = R"sql(
INSERT INTO activities (name, points) VALUES
  ('Wash the dishes', 5),
  ('Take out the rubbish', 3),
  ('Tidy your room', 4),
  ('Walk the dog', 6),
  ('Homework, done and checked', 10);
)sql";

}  // namespace

InitResult initDatabase(const InitOptions& options) {
  const std::filesystem::path path(options.path);
  if (std::filesystem::exists(path)) {
    throw std::runtime_error(options.path + " already exists; init only makes new databases");
  }
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());

  // Password hashes are not for every local user, whatever the umask.
  store::makePrivateFile(path);
  store::Connection connection(options.path, store::kBusyTimeoutMs);
  // WAL is a property of the file: every later connection, the service's
  // included, uses it without setting anything.
  connection.exec("PRAGMA journal_mode=WAL;");
  store::createNewestSchema(connection, options.demo ? kDemoActivities : "");

  InitResult result;
  if (options.demo) {
    result.demoPassword = randomPassword();
    store::Database db(store::Options{options.path, store::kBusyTimeoutMs, 1});
    addUser(db, kDemoUser, kDemoRole, result.demoPassword);
  }
  return result;
}

}  // namespace tally::admin
