#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tally::testing {

// The service's binary started in a working directory, with its standard
// output and error going to files. Killed when the object goes.
class ServerProcess {
 public:
  // Starts `tally` in `workdir` on a free loopback port (TALLY_ADDR defaults
  // to 127.0.0.1:0; `env` adds or overrides variables) and waits until it
  // says where it listens. Throws when it exits or stays silent first. The
  // port is read from the debug start-up line, so the mode must be debug
  // unless `env` sets TALLY_ADDR to a fixed port.
  explicit ServerProcess(const std::filesystem::path& workdir, std::map<std::string, std::string> env = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  int port() const noexcept { return port_; }
  int pid() const noexcept { return pid_; }
  std::string out() const;
  std::string err() const;

  // Waits for lines to reach standard output: until `text` appears or `timeout` passes.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout) const;

  void kill(int signal);
  // Waits for the process to end; its exit status, or nothing on timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout);

 private:
  std::filesystem::path outPath_;
  std::filesystem::path errPath_;
  int pid_ = -1;
  int port_ = 0;
  bool reaped_ = false;
};

// Runs `tally` in `workdir` until it exits (or `timeout`, then kills it) and
// gives its exit status (-1 on timeout) and output.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};
RunResult runTally(const std::filesystem::path& workdir, std::map<std::string, std::string> env,
                   std::chrono::milliseconds timeout);

// Runs `tally-admin` with `args` in `workdir`, feeding `input` to its
// standard input, with the current environment plus `env`.
RunResult runAdmin(const std::filesystem::path& workdir, const std::vector<std::string>& args,
                   const std::string& input = "", const std::map<std::string, std::string>& env = {});

// The same with the size of every file the command writes capped at
// `fileSizeLimit` bytes (RLIMIT_FSIZE, with SIGXFSZ ignored, so that a write
// past it fails as on a full disk).
RunResult runAdminWithinFileSize(const std::filesystem::path& workdir, const std::vector<std::string>& args,
                                 std::size_t fileSizeLimit);

// A port on 127.0.0.1 that was free a moment ago.
int freePort();

// Makes a working directory like the repository's: html/, scripts/, and
// database/data.db made by `tally-admin init` (with `demo` activities).
void makeWorkdir(const std::filesystem::path& workdir, bool demo = false);

}  // namespace tally::testing
