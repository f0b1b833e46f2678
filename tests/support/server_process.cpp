/*
 * Runs the service and the admin program as child processes and hands back what they print and how
 * they end. Each child writes into files rather than pipes, so its output can be read while it
 * runs and it never blocks on a reader. The long-lived service belongs to an object whose
 * constructor returns once the port is known and whose destructor kills the process if it has not
 * been waited for. The one-shot functions start a program, wait for its exit and return status and
 * output together.
 */
#include "support/server_process.hpp"

#include "support/test_support.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tally::testing {

namespace {

using namespace std::chrono_literals;

// Starts `binary` with `args` in `workdir`, the current environment plus
// `env`, standard input from `input` (a file, or /dev/null) and output into
// the two files.
int spawn(const std::string& binary, const std::vector<std::string>& args,
          const std::filesystem::path& workdir, const std::map<std::string, std::string>& env,
          const std::filesystem::path& out, const std::filesystem::path& err,
          const std::filesystem::path& input, std::optional<rlim_t> fileSizeLimit = std::nullopt) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid > 0) return pid;

  // The child: only async-signal-safe work from here on would be ideal; the
  // test process is single-threaded at this point in practice.
  if (::chdir(workdir.c_str()) != 0) ::_exit(126);
  // SIGXFSZ is ignored, which lasts across execv, so a write past the limit fails with EFBIG
  // instead of killing the program. Soft and hard limit are equal, so the program cannot raise it
  // without privileges.
  if (fileSizeLimit) {
    const rlimit limit{*fileSizeLimit, *fileSizeLimit};
    ::signal(SIGXFSZ, SIG_IGN);
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
  }
  for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
  // Opened after chdir(), so a relative path is resolved inside `workdir`. A failure in this setup
  // ends the child with 126, a failed execv with 127; the parent sees either only as an exit
  // status.
  const int in = ::open(input.empty() ? "/dev/null" : input.c_str(), O_RDONLY);
  const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || o < 0 || e < 0) ::_exit(126);
  ::dup2(in, 0);
  ::dup2(o, 1);
  ::dup2(e, 2);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(binary.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(binary.c_str(), argv.data());
  ::_exit(127);
}

std::optional<int> waitFor(int pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    // Death by a signal is reported the shell's way: SIGKILL (9) gives 137. The status is asked
    // for before the clock, so a timeout of 0 still looks once.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

// With TALLY_TEST_OUTPUT_DIR set, what a program printed is kept there, each
// file under a name of its own, so that the output of a whole test run can be
// searched afterwards (tools/test.sh looks for secrets in it).
void keepOutput(const std::filesystem::path& file, const std::string& kind) {
  const char* dir = std::getenv("TALLY_TEST_OUTPUT_DIR");
  if (dir == nullptr || *dir == '\0') return;
  static std::atomic<int> counter{0};
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  // The process id keeps test programs running side by side apart, the counter the calls within
  // one of them.
  const std::string name = kind + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  std::filesystem::copy_file(file, std::filesystem::path(dir) / name,
                             std::filesystem::copy_options::overwrite_existing, ignored);
}

std::map<std::string, std::string> withDefaults(std::map<std::string, std::string> env) {
  // Port 0 lets the system choose a free one. An address the caller gave is kept, as try_emplace
  // does not overwrite.
  env.try_emplace("TALLY_ADDR", "127.0.0.1:0");
  return env;
}

}  // namespace

ServerProcess::ServerProcess(const std::filesystem::path& workdir, std::map<std::string, std::string> env) {
  static int counter = 0;
  const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(++counter);
  outPath_ = std::filesystem::temp_directory_path() / ("tally-out-" + tag);
  errPath_ = std::filesystem::temp_directory_path() / ("tally-err-" + tag);
  env = withDefaults(std::move(env));
  pid_ = spawn(TALLY_BINARY, {}, workdir, env, outPath_, errPath_, {});

  const std::regex listening(R"(Listening and serving HTTP on [^\s]*:(\d+))");
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  const std::string fixed = env["TALLY_ADDR"];
  const bool fixedPort = !fixed.ends_with(":0");
  while (std::chrono::steady_clock::now() < deadline) {
    std::smatch m;
    const std::string text = out();
    if (std::regex_search(text, m, listening)) {
      port_ = std::stoi(m[1]);
      return;
    }
    if (fixedPort) {
      // Without the debug line, the port answers once it is open.
      const int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(std::stoi(fixed.substr(fixed.rfind(':') + 1))));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool open = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(s);
      if (open) {
        port_ = ntohs(a.sin_port);
        return;
      }
    }
    // Looks without waiting for an exit, so a failed start is reported at once with its error
    // output, not after the 20 seconds.
    if (auto status = waitFor(pid_, 0ms)) {
      reaped_ = true;
      throw std::runtime_error("tally exited with " + std::to_string(*status) + ": " + err());
    }
    std::this_thread::sleep_for(5ms);
  }
  throw std::runtime_error("tally did not start listening: " + out() + err());
}

ServerProcess::~ServerProcess() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    waitFor(pid_, 10s);
  }
  // Comes after the kill, so that the output is complete, and before the files are removed below.
  keepOutput(outPath_, "tally-out");
  keepOutput(errPath_, "tally-err");
  std::error_code ignored;
  std::filesystem::remove(outPath_, ignored);
  std::filesystem::remove(errPath_, ignored);
}

std::string ServerProcess::out() const { return readFile(outPath_); }
std::string ServerProcess::err() const { return readFile(errPath_); }

bool ServerProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (out().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(5ms);
  }
  // Text written during the last sleep still counts.
  return out().find(text) != std::string::npos;
}

void ServerProcess::kill(int signal) {
  // Once the process has been waited for, the system may give its id to another one, which must
  // not get the signal.
  if (!reaped_) ::kill(pid_, signal);
}

std::optional<int> ServerProcess::wait(std::chrono::milliseconds timeout) {
  // The status is given only once: nullopt means either still running at the timeout or already
  // collected by an earlier call.
  if (reaped_) return std::nullopt;
  auto status = waitFor(pid_, timeout);
  if (status) reaped_ = true;
  return status;
}

RunResult runTally(const std::filesystem::path& workdir, std::map<std::string, std::string> env,
                   std::chrono::milliseconds timeout) {
  TempDir logs;
  const int pid =
      spawn(TALLY_BINARY, {}, workdir, withDefaults(std::move(env)), logs / "out", logs / "err", {});
  RunResult result;
  // A process that outlives `timeout` is killed and result.status keeps its initial value; what it
  // printed until then is returned all the same.
  if (auto status = waitFor(pid, timeout)) {
    result.status = *status;
  } else {
    ::kill(pid, SIGKILL);
    waitFor(pid, 10s);
  }
  keepOutput(logs / "out", "tally-out");
  keepOutput(logs / "err", "tally-err");
  result.out = readFile(logs / "out");
  result.err = readFile(logs / "err");
  return result;
}

RunResult runAdmin(const std::filesystem::path& workdir, const std::vector<std::string>& args,
                   const std::string& input, const std::map<std::string, std::string>& env) {
  TempDir logs;
  // The input is a finished file before the program starts, so it meets the end of file after the
  // last byte instead of waiting for more.
  writeFile(logs / "in", input);
  const int pid = spawn(TALLY_ADMIN_BINARY, args, workdir, env, logs / "out", logs / "err", logs / "in");
  RunResult result;
  if (auto status = waitFor(pid, 120s)) result.status = *status;
  keepOutput(logs / "out", "admin-out");
  keepOutput(logs / "err", "admin-err");
  result.out = readFile(logs / "out");
  result.err = readFile(logs / "err");
  return result;
}

RunResult runAdminWithinFileSize(const std::filesystem::path& workdir, const std::vector<std::string>& args,
                                 std::size_t fileSizeLimit) {
  TempDir logs;
  writeFile(logs / "in", "");
  // The limit holds for each file the program writes, its two output files included: with 4096,
  // none can grow beyond 4096 bytes.
  const int pid = spawn(TALLY_ADMIN_BINARY, args, workdir, {}, logs / "out", logs / "err", logs / "in",
                        static_cast<rlim_t>(fileSizeLimit));
  RunResult result;
  if (auto status = waitFor(pid, 120s)) result.status = *status;
  keepOutput(logs / "out", "admin-out");
  keepOutput(logs / "err", "admin-err");
  result.out = readFile(logs / "out");
  result.err = readFile(logs / "err");
  return result;
}

int freePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // bind() was given port 0 and so picked one itself; getsockname() writes that port back into
  // `a`, in network byte order.
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

void makeWorkdir(const std::filesystem::path& workdir, bool demo) {
  const std::filesystem::path source(TALLY_SOURCE_DIR);
  std::filesystem::create_directories(workdir);
  // Copying throws when a target file exists, so `workdir` must not hold these files yet; the
  // directory itself may exist.
  std::filesystem::copy(source / "html", workdir / "html", std::filesystem::copy_options::recursive);
  std::filesystem::copy(source / "scripts", workdir / "scripts", std::filesystem::copy_options::recursive);
  std::vector<std::string> args{"init"};
  if (demo) args.push_back("--demo");
  const RunResult made = runAdmin(workdir, args);
  if (made.status != 0) throw std::runtime_error("tally-admin init failed: " + made.err);
}

}  // namespace tally::testing
