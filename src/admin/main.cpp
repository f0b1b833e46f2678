// tally-admin: the operator's tool for a Tally database.

#include "archive.hpp"
#include "export.hpp"
#include "household_settings.hpp"
#include "init.hpp"
#include "invocation.hpp"
#include "migrate.hpp"
#include "password_input.hpp"
#include "people_state.hpp"
#include "running_services.hpp"
#include "store/database_path.hpp"
#include "store/defaults.hpp"
#include "store/examine.hpp"
#include "store/schema.hpp"
#include "users.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace {

using namespace tally;

// Serves both wrong usage and `help`. The line about PATH is not part of it, because it needs the
// default path filled in: usage() prints that line after this text, while `help` prints this text
// alone.
constexpr const char* kUsage =
    "usage: tally-admin [--database PATH] COMMAND\n"
    "\n"
    "commands:\n"
    "  init [--demo]                 create the database file with its tables (with --demo, a few\n"
    "                                activities and the user \"demo\", role \"admin\", whose password\n"
    "                                is printed once)\n"
    "  migrate                       bring the database up to this version's schema, one step at a\n"
    "                                time, after a backup beside the file (FILE.vN-TIME.bak)\n"
    "  backup FILE                   copy the database to FILE while the service runs (a consistent\n"
    "                                picture of one moment, one file standing alone, checked with\n"
    "                                PRAGMA integrity_check before it counts); FILE must not exist\n"
    "  check                         run SQLite's integrity check on the database and compare its\n"
    "                                schema with what its version must hold; exit status 1 for any\n"
    "                                problem, each named\n"
    "  restore FILE                  make the backup FILE the database: it is checked first (integrity,\n"
    "                                the three tables, a schema version this program knows), the\n"
    "                                current file is kept as PATH.before-restore-TIME.bak, and the\n"
    "                                new one replaces it at once; a running service serves it without\n"
    "                                a restart. Every session ends (everyone signs in again). An older\n"
    "                                schema version is restored as it is: run migrate after it\n"
    "  export [--format csv|json] [--what history|users|activities] [--from ISO] [--to ISO]\n"
    "                                write the history with user and activity names, the users (never\n"
    "                                passwords) and the activities to standard output. JSON holds all\n"
    "                                three; CSV (RFC 4180, a header row) holds the one --what names,\n"
    "                                history by default. --from (at or after) and --to (before) bound\n"
    "                                the history's times: 2026-12-14, 2026-12-14T08:00, ...Z, ...+01:00\n"
    "  settings [--time-zone ZONE] [--week-start DAY]\n"
    "                                show the household's settings, or set them: ZONE is an IANA\n"
    "                                time zone (Europe/Berlin; by default the machine's, from TZ or\n"
    "                                /etc/localtime), whose days, weeks and months the household\n"
    "                                counts in; DAY is the first day of its week, monday (the\n"
    "                                default) to sunday\n"
    "  user add NAME [--role ROLE]   add a user; ROLE defaults to \"member\" (\"admin\" may record\n"
    "                                completions for everyone); NAME has at most 64 characters\n"
    "  user passwd NAME              set a user's password and end their sessions\n"
    "  user remove [--force] NAME    remove a user and end their sessions; refused for a user with\n"
    "                                completions unless --force, which leaves them in the history\n"
    "                                under \"Removed user N\" (a uid is never given again)\n"
    "  user list                     show each user's name, uid and role\n"
    "  user rename NAME NEW-NAME     rename a user\n"
    "  user deactivate NAME          stop a user from signing in; their history and points stay\n"
    "  user reactivate NAME          let a deactivated user sign in again\n"
    "  user upgrade-passwords        hash every password still kept as plain text\n"
    "\n"
    "Passwords are read from the terminal without echo or, when standard input is not a\n"
    "terminal, from its first line; never from the command line.\n"
    "\n";

constexpr const char* kDefaultRole = "member";

// Gives 2, which the commands pass on as the exit status for arguments they do not take. Status 1
// is left for a command that was understood but failed.
int usage() {
  fmt::print(stderr, "{}PATH defaults to TALLY_DATABASE, or to {} when that is unset.\n", kUsage,
             store::kDefaultPath);
  return 2;
}

using Args = std::vector<std::string_view>;

int init(const std::string& path, const Args& args) {
  admin::InitOptions options;
  options.path = path;
  // All arguments are looked at before anything is made, so `init --demo --other` prints the usage
  // and creates no file.
  for (std::string_view arg : args) {
    if (arg != "--demo") return usage();
    options.demo = true;
  }
  const admin::InitResult made = admin::initDatabase(options);
  fmt::print("created {} at schema version {}\n", path, store::latestSchemaVersion());
  if (options.demo) {
    fmt::print("user \"{}\" (role \"{}\"), password: {}\n", admin::kDemoUser, admin::kDemoRole,
               made.demoPassword);
    fmt::print("The password is shown only this once; change it with: {} user passwd {}\n", admin::command(),
               admin::kDemoUser);
  }
  return 0;
}

int migrate(const std::string& path, const Args& args) {
  if (!args.empty()) return usage();
  const admin::MigrationReport report = admin::migrateDatabase(path);
  // No steps means the file was at the newest version already, so the command ends before the
  // lines that name a backup and the steps applied.
  if (report.steps.empty()) {
    fmt::print("{} is at schema version {}, the newest; nothing to do\n", path, report.to);
    return 0;
  }
  fmt::print("backed up {} (version {}) to {}\n", path, report.from, report.backup.string());
  for (const std::string& step : report.steps) fmt::print("applied {}\n", step);
  fmt::print("{} is now at schema version {}\n", path, report.to);
  return 0;
}

int backup(const std::string& path, const Args& args) {
  if (args.size() != 1) return usage();
  const std::filesystem::path file(args[0]);
  const int version = admin::backupTo(path, file);
  fmt::print("backed up {} to {} (schema version {}; integrity check ok)\n", path, file.string(), version);
  return 0;
}

// Gathers its findings instead of stopping at the first, so a damaged file that also has a wrong
// schema gets a line for each. Every problem goes to standard error and clears `whole`; the good
// line and status 0 need it still set. A file that is missing or not a Tally database does not get
// this far, as requireTallyDatabase throws.
int check(const std::string& path, const Args& args) {
  if (!args.empty()) return usage();
  const store::FileFacts facts = admin::requireTallyDatabase(path);
  bool whole = true;
  if (facts.integrity != "ok") {
    fmt::print(stderr, "tally-admin: {} is damaged: PRAGMA integrity_check says: {}\n", path,
               facts.integrity);
    whole = false;
  }
  // The version is judged first because a schema can be compared only with that of a version this
  // program knows. If the newest were 9, both 10 and -1 would be reported here, and the difference
  // would not be looked at.
  if (facts.schemaVersion < 0 || facts.schemaVersion > store::latestSchemaVersion()) {
    fmt::print(
        stderr,
        "tally-admin: {} has schema version {}, which this tally-admin does not know (it knows up to {})\n",
        path, facts.schemaVersion, store::latestSchemaVersion());
    whole = false;
  } else if (!facts.schemaDifference.empty()) {
    fmt::print(stderr, "tally-admin: {} does not hold the schema of its version {}: {}\n", path,
               facts.schemaVersion, facts.schemaDifference);
    whole = false;
  }
  if (whole) {
    fmt::print("{}: integrity check ok; the schema of version {}\n", path, facts.schemaVersion);
  }
  return whole ? 0 : 1;
}

// The file has been replaced by the time anything is printed. The lines after that tell the
// operator what happened and what is left to do; neither a journal problem nor an older schema
// version changes the exit status, which stays 0 because the restore itself succeeded.
int restore(const std::string& path, const Args& args) {
  if (args.size() != 1) return usage();
  const admin::RestoreSummary done = admin::restoreFrom(path, std::filesystem::path(args[0]));
  if (!done.kept.empty()) fmt::print("kept the replaced database as {}\n", done.kept.string());
  fmt::print("restored {} from {} (schema version {})\n", path, std::string(args[0]), done.version);
  if (done.keepsSessions) {
    fmt::print("ended every session: everyone signs in again ({} session{} of the backup not restored)\n",
               done.sessionsEnded, done.sessionsEnded == 1 ? "" : "s");
  } else {
    // restoreFrom does not wait for running services in this case, so ending their sessions is
    // left to the operator.
    fmt::print(
        "this schema version keeps sessions in the service's memory: restart the service to end them\n");
  }
  if (!done.journalProblem.empty()) {
    fmt::print(stderr, "tally-admin: [WARNING] the restored file keeps a rollback journal: {}\n",
               done.journalProblem);
  }
  if (done.version < store::latestSchemaVersion()) {
    fmt::print(
        "{} has schema version {}; this tally-admin makes version {}. Until it is migrated, the routes "
        "that need the newer tables answer 503.\n - run: {} migrate\n",
        path, done.version, store::latestSchemaVersion(), admin::command());
  }
  return 0;
}

// exportTo writes the data itself and throws when it cannot, so false means only that it did not
// take the arguments.
int exportData(const std::string& path, const Args& args) {
  return admin::exportTo(path, args) ? 0 : usage();
}

// The handle on an existing database: the user commands must not leave an
// empty file behind where none was.
store::Options existing(const std::string& path) {
  if (!std::filesystem::exists(path)) {
    throw std::runtime_error(path + " does not exist; make it with: " + admin::command() + " init");
  }
  return store::Options{path, store::kBusyTimeoutMs, 1};
}

void requireUser(store::Database& db, const std::string& name) {
  if (!admin::hasUser(db, name)) throw std::runtime_error("there is no user named \"" + name + "\"");
}

// ", and ended their 2 sessions", for the lines that report it.
std::string endedText(std::size_t sessions) {
  // Callers append the result directly to their sentence, so no sessions must give an empty
  // string. For 2 the text is ", and ended 2 sessions of theirs".
  if (sessions == 0) return "";
  return fmt::format(", and ended {} session{} of theirs", sessions, sessions == 1 ? "" : "s");
}

int add(store::Database& db, const Args& args) {
  // A first word with two dashes is taken for an option without a name before it: `user add --role
  // admin` prints the usage instead of adding a user called "--role".
  if (args.empty() || args[0].starts_with("--")) return usage();
  std::string role = kDefaultRole;
  // Starts behind the name and goes by pairs, so a trailing --role without a value is refused.
  // When --role is given twice, the later one counts.
  for (std::size_t i = 1; i < args.size(); i += 2) {
    if (args[i] != "--role" || i + 1 >= args.size()) return usage();
    role = std::string(args[i + 1]);
  }
  // Refused before the password is asked for.
  const std::string name = admin::checkNewName(std::string(args[0]));
  admin::checkRole(role);
  // From here on the prompt, the new row and the messages use the name that checkNewName gave
  // back, not the argument as typed.
  if (admin::nameTaken(db, name)) throw std::runtime_error("a user named \"" + name + "\" exists already");
  const std::string password = admin::readNewPassword(name);
  const std::int64_t uid = admin::addUser(db, name, role, password);
  fmt::print("added user \"{}\" with uid {} and role \"{}\"\n", name, uid, role);
  return 0;
}

int passwd(store::Database& db, const Args& args) {
  if (args.size() != 1) return usage();
  const std::string name(args[0]);
  // Comes before the prompt, so nobody types a new password for a name that does not exist.
  requireUser(db, name);
  const std::size_t ended = admin::setPassword(db, name, admin::readNewPassword(name));
  // Must follow the stored change, since this is the wait for services already running to take it
  // in. The success line is printed only after it, and so are those of remove, rename and
  // deactivate.
  admin::waitForRunningServices(db);
  fmt::print("changed the password of \"{}\"{}\n", name, endedText(ended));
  return 0;
}

// --force may stand on either side of the name: `remove --force Ann` and `remove Ann --force` do
// the same. A second name or any other word with two dashes gives the usage, before the database
// is changed.
int remove(store::Database& db, const Args& args) {
  bool force = false;
  std::optional<std::string> name;
  for (std::string_view arg : args) {
    if (arg == "--force") {
      force = true;
    } else if (name || arg.starts_with("--")) {
      return usage();
    } else {
      name = std::string(arg);
    }
  }
  if (!name) return usage();
  const admin::Removal removal = admin::removeUser(db, *name, force);
  admin::waitForRunningServices(db);
  fmt::print("removed user \"{}\" (uid {}){}\n", *name, removal.uid, endedText(removal.sessionsEnded));
  // A count above zero implies --force, because without it a user with completions is refused.
  if (removal.completions > 0) {
    // The ending moves between noun and verb: 1 gives "1 line of history stays", 3 gives "3 lines
    // of history stay".
    fmt::print("their {} line{} of history stay{} under \"Removed user {}\"\n", removal.completions,
               removal.completions == 1 ? "" : "s", removal.completions == 1 ? "s" : "", removal.uid);
  }
  return 0;
}

int rename(store::Database& db, const Args& args) {
  if (args.size() != 2) return usage();
  admin::renameUser(db, std::string(args[0]), std::string(args[1]));
  admin::waitForRunningServices(db);
  fmt::print("renamed \"{}\" to \"{}\"\n", args[0], args[1]);
  return 0;
}

int deactivate(store::Database& db, const Args& args) {
  if (args.size() != 1) return usage();
  // The last argument is the state to set: false here, true in reactivate. The count that comes
  // back is that of the sessions ended with it.
  const std::size_t ended = admin::setUserActive(db, std::string(args[0]), false);
  admin::waitForRunningServices(db);
  fmt::print("deactivated \"{}\"{}\n", args[0], endedText(ended));
  return 0;
}

// Unlike deactivate, this drops the count that setUserActive returns and does not wait for running
// services; the line printed says only that the change is stored.
int reactivate(store::Database& db, const Args& args) {
  if (args.size() != 1) return usage();
  admin::setUserActive(db, std::string(args[0]), true);
  fmt::print("reactivated \"{}\"\n", args[0]);
  return 0;
}

int list(store::Database& db, const Args& args) {
  if (!args.empty()) return usage();
  const std::vector<admin::UserSummary> users = admin::listUsers(db);
  // Starts at the length of the heading NAME, so the column is never narrower than its title, even
  // when there are no users. With a longest name of 7 letters the width becomes 7.
  std::size_t width = 4;
  for (const auto& u : users) width = std::max(width, u.name.size());
  fmt::print("{:<{}}  {:>6}  {}\n", "NAME", width, "UID", "ROLE");
  std::size_t open = 0;
  for (const auto& u : users) {
    fmt::print("{:<{}}  {:>6}  {}{}\n", u.name, width, u.uid, u.role,
               u.noPassword ? "  (no password: anyone signs in as them without one)" : "");
    // Counted while the rows are printed, for the hint below the table.
    open += u.noPassword ? 1 : 0;
  }
  if (open > 0) {
    fmt::print("{} {} no password; set one with: tally-admin user passwd NAME\n", open,
               open == 1 ? "person has" : "people have");
  }
  return 0;
}

int upgrade(store::Database& db, const Args& args) {
  if (!args.empty()) return usage();
  const std::size_t hashed = admin::upgradePasswords(db);
  // Nothing left to hash is a normal outcome with status 0, so the command can be run again at any
  // time.
  if (hashed == 0) {
    fmt::print("every password is hashed already\n");
  } else {
    fmt::print("hashed {} plain-text password{}\n", hashed, hashed == 1 ? "" : "s");
  }
  return 0;
}

// Shows and sets with one command. Without options it only reads; with one or both it stores them
// and prints the settings as they are afterwards. Both ways end in settingsText, so the operator
// sees the same two lines.
int settings(const std::string& path, const Args& args) {
  admin::SettingsChange change;
  // Goes by pairs, and a later value replaces an earlier one: `--week-start sunday --week-start
  // monday` asks for monday.
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return usage();
    if (args[i] == "--time-zone") {
      change.timeZone = std::string(args[i + 1]);
    } else if (args[i] == "--week-start") {
      change.weekStart = std::string(args[i + 1]);
    } else {
      return usage();
    }
  }
  // Opened once the options are known to be well formed; whether their values are a real zone and
  // day is decided in changeHouseholdSettings.
  store::Database db(existing(path));
  // Needed for showing as well as for changing, because it is the zone printed when the household
  // has none of its own.
  const base::TimeZone machine = base::machineTimeZone();
  if (!change.timeZone && !change.weekStart) {
    fmt::print("{}", admin::settingsText(admin::readHouseholdSettings(db), machine));
    return 0;
  }
  fmt::print("{}", admin::settingsText(admin::changeHouseholdSettings(db, change), machine));
  return 0;
}

// Finds the subcommand by its word and only then opens the database, so an unknown word gets the
// usage even where no database exists. The handle lives for the length of the one command it is
// passed to.
int user(const std::string& path, const Args& args) {
  if (args.empty()) return usage();
  using Command = int (*)(store::Database&, const Args&);
  // One row for each subcommand, all with the same signature. A new one needs a row here, its
  // function above and its lines in kUsage, which is not built from this table.
  const std::pair<std::string_view, Command> commands[] = {
      {"add", add},
      {"passwd", passwd},
      {"remove", remove},
      {"list", list},
      {"upgrade-passwords", upgrade},
      {"rename", rename},
      {"deactivate", deactivate},
      {"reactivate", reactivate},
  };
  for (const auto& [word, command] : commands) {
    if (args[0] != word) continue;
    store::Database db(existing(path));
    // The subcommand's own word is cut off, so args[0] in the called function is its first real
    // argument: `user rename Ann Bea` reaches rename with two.
    return command(db, Args(args.begin() + 1, args.end()));
  }
  return usage();
}

}  // namespace

// Settles the name used in hints and the database path, then hands the remaining words to one
// command and returns its status. Commands need no error handling of their own: a std::exception
// they let through becomes one line on standard error and status 1, while arguments that do not
// fit give 2 through usage().
int main(int argc, char** argv) {
  if (argc > 0) admin::setInvokedAs(argv[0]);
  // The views point into argv, whose strings last as long as the program, so Args can be copied
  // and cut without copying text.
  Args args(argv + 1, argv + argc);
  // --database wins over TALLY_DATABASE, which wins over the default.
  std::string path = store::configuredDatabasePath();
  // Recognised only ahead of the command; `check --database X` passes both words to check, which
  // prints the usage. Without a value, `--database` stays in args, matches no command and ends in
  // the usage too.
  if (args.size() >= 2 && args[0] == "--database") {
    path = std::string(args[1]);
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return usage();

  try {
    // Stepping past the command word is valid because an empty list has returned already.
    const Args rest(args.begin() + 1, args.end());
    if (args[0] == "init") return init(path, rest);
    if (args[0] == "user") return user(path, rest);
    if (args[0] == "migrate") return migrate(path, rest);
    if (args[0] == "backup") return backup(path, rest);
    if (args[0] == "restore") return restore(path, rest);
    if (args[0] == "check") return check(path, rest);
    if (args[0] == "export") return exportData(path, rest);
    if (args[0] == "settings") return settings(path, rest);
    // Help that was asked for goes to standard output with status 0, so it can be piped; usage()
    // writes to standard error and gives 2.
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
