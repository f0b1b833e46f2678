/*
 * Gives tests a TCP client driven byte by byte, figures about a process read from /proc, and a
 * service running in a directory of its own. The socket's reading methods share one pattern: a
 * deadline is fixed on entry and each poll gets only the time left until then. The /proc functions
 * are snapshots, so waiting for a figure to settle means polling, as eventually() does. The
 * service wrapper prepares its directory, starts the process, and signs in only when a cookie is
 * first asked for.
 */
#include "support/reliability.hpp"

#include "support/http_client.hpp"

#include "store/database.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace tally::testing {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::chrono::milliseconds left(Clock::time_point deadline) {
  // Never negative, because poll() takes a negative timeout as waiting forever; 0 makes it report
  // only what is there already.
  return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

// One "Name:   123 kB" line of /proc/PID/status, in kB; 0 when absent.
std::size_t statusField(int pid, std::string_view name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The colon must follow directly, so a longer field name with the same beginning is passed
    // over. "VmRSS:   5120 kB" gives 5120.
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      return std::stoull(line.substr(name.size() + 1));
    }
  }
  return 0;
}

}  // namespace

RawSocket::RawSocket(int port) : RawSocket(port, "127.0.0.1") {}

RawSocket::RawSocket(int port, const std::string& source, int receiveBuffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  // Has to come before connect(): the window the client offers and its scaling are settled in the
  // handshake.
  if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  if (source != "127.0.0.1") {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd_);
      throw std::runtime_error("bind to " + source + " failed: " + std::to_string(errno));
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    throw std::runtime_error("connect failed: " + std::to_string(errno));
  }
}

RawSocket::~RawSocket() { close(); }

RawSocket::RawSocket(RawSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

bool RawSocket::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE and
    // end the test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::size_t RawSocket::sendSome(std::string_view bytes) {
  const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::string RawSocket::readUntil(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string out;
  char chunk[16384];
  // Only the new bytes (and the text's length before them) are searched: a
  // search of the whole text read so far at every chunk made reading a reply
  // of tens of megabytes take most of a minute.
  std::size_t searchFrom = 0;
  // An empty `text` would be found at once, so it is tested first and means reading to the end;
  // readUntilClosed relies on this.
  while (text.empty() || out.find(text, searchFrom) == std::string::npos) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left(deadline).count()));
    if (ready <= 0) break;
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    // Worked out before the append. With 100 bytes held and a text of 4, the next search starts at
    // 97, so a match of three old bytes and one new is still found.
    searchFrom = out.size() >= text.size() ? out.size() - text.size() + 1 : 0;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return out;
}

std::string RawSocket::readUntilClosed(std::chrono::milliseconds timeout) { return readUntil({}, timeout); }

std::string RawSocket::readSlowly(std::size_t each, std::chrono::milliseconds pause,
                                  std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string out;
  std::vector<char> chunk(each);
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left(deadline).count())) <= 0) break;
    const ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
    if (n <= 0) break;
    out.append(chunk.data(), static_cast<std::size_t>(n));
    std::this_thread::sleep_for(pause);
  }
  return out;
}

bool RawSocket::closedByServer(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  char chunk[16384];
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left(deadline).count()));
    if (ready <= 0) return false;
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return true;
  }
}

void RawSocket::reset() {
  if (fd_ < 0) return;
  // Linger switched on with a time of 0 makes close() drop unsent data and send a reset.
  const linger abort{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close();
}

void RawSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  // Marks the socket as closed, so that the destructor after close() or reset() cannot close a
  // number since given to another file.
  fd_ = -1;
}

int statusOf(std::string_view raw) {
  // In "HTTP/1.1 404" the code takes offsets 9 to 11, hence the least size of 12; a code that is
  // not a number gives 0.
  if (!raw.starts_with("HTTP/1.") || raw.size() < 12) return 0;
  try {
    return std::stoi(std::string(raw.substr(9, 3)));
  } catch (const std::exception&) {
    return 0;
  }
}

std::size_t openDescriptors(int pid) {
  std::size_t count = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++count;
  }
  return count;
}

std::size_t databaseDescriptors(int pid) {
  std::size_t count = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    std::error_code ignored;
    // Matching part of the path counts "data.db-wal" and "data.db-shm" too. A descriptor closed
    // meanwhile gives an empty target and adds nothing.
    count += std::filesystem::read_symlink(it->path(), ignored).string().find("/database/data.db") !=
             std::string::npos;
  }
  return count;
}

std::string describeDescriptors(int pid) {
  std::map<std::string, int> kinds;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    std::error_code ignored;
    std::string target = std::filesystem::read_symlink(it->path(), ignored).string();
    // "socket:[123]" is cut to "socket"; with the inode number left in, every socket would be a
    // kind of its own.
    if (const auto bracket = target.find(":["); bracket != std::string::npos) target.resize(bracket);
    ++kinds[target];
  }
  std::string text;
  for (const auto& [target, count] : kinds)
    text += (text.empty() ? "" : ", ") + std::to_string(count) + " x " + target;
  return text;
}

namespace {

// The receive or send queues (`queue` 1 or 0) of the established connections
// whose local port is `port`, summed. A line of /proc/net/tcp reads
// "  sl  local_address rem_address   st tx_queue:rx_queue ...", addresses and
// queues in hexadecimal: "0100007F:1F90 0100007F:D431 01 00000000:00000000".
std::size_t queuedAt(int port, int queue) {
  std::size_t queued = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
      const auto colon = local.rfind(':');
      const auto queueColon = queues.find(':');
      // Listening sockets (state 0A) must be skipped: their receive queue column counts
      // connections waiting to be accepted, not bytes.
      if (colon == std::string::npos || queueColon == std::string::npos || state != "01") continue;
      // The port is hexadecimal: "1F90" is 8080. A loopback connection has a line for each end,
      // and only the service's end has this port as its local one.
      if (std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
      queued +=
          std::stoul(queue == 1 ? queues.substr(queueColon + 1) : queues.substr(0, queueColon), nullptr, 16);
    }
  }
  return queued;
}

}  // namespace

std::size_t unreadBytesAt(int port) { return queuedAt(port, 1); }
std::size_t unsentBytesAt(int port) { return queuedAt(port, 0); }

std::size_t residentKb(int pid) { return statusField(pid, "VmRSS"); }
std::size_t peakResidentKb(int pid) { return statusField(pid, "VmHWM"); }
std::size_t anonymousResidentKb(int pid) { return statusField(pid, "RssAnon"); }

void warmUpConnections(int port) {
  // hardware_concurrency() may give 0 when it cannot tell, which counts as 1 here. Four threads
  // give 16 connections.
  const unsigned count = 2 * std::max(1u, std::thread::hardware_concurrency()) + 8;
  std::vector<std::unique_ptr<RawSocket>> sockets;
  for (unsigned i = 0; i < count; ++i) {
    sockets.push_back(std::make_unique<RawSocket>(port));
    sockets.back()->send("GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  }
  // Reading starts only after every request is sent, so the connections can overlap and spread
  // over the server's threads.
  for (auto& socket : sockets) socket->readUntilClosed(10s);
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One more look after the deadline, since the condition may have come true during the last
  // sleep. With a timeout of 0 this is the only call.
  return done();
}

RunningService::RunningService(std::map<std::string, std::string> env,
                               const std::function<void(const std::filesystem::path&)>& prepare)
    : env_(std::move(env)) {
  // The process starts last, so it finds the directory as `prepare` left it. Since server_ is
  // declared after dir_, it is destroyed first.
  makeWorkdir(dir_.path(), true);
  if (prepare) prepare(dir_.path());
  server_ = std::make_unique<ServerProcess>(dir_.path(), env_);
}

void RunningService::restart() {
  // The old process has to go first: the assignment below alone would start the new one while the
  // old still ran on the same files.
  server_.reset();
  // Only the cookie is forgotten; testerAdded_ stays true because the user is in the database
  // file, which a restart keeps.
  cookie_.clear();
  server_ = std::make_unique<ServerProcess>(dir_.path(), env_);
}

std::string RunningService::cookie() {
  if (!testerAdded_) {
    const RunResult added = runAdmin(dir_.path(), {"user", "add", kTester, "--role", "admin"},
                                     std::string(kTesterPassword) + "\n");
    if (added.status != 0) throw std::runtime_error("tally-admin user add failed: " + added.err);
    testerAdded_ = true;
  }
  if (cookie_.empty()) cookie_ = loginCookie(port(), kTester, kTesterPassword);
  return cookie_;
}

std::string loginCookie(int port, const std::string& name, const std::string& password) {
  const HttpReply reply =
      request(port, "POST", "/login", R"({"name":")" + name + R"(","password":")" + password + R"("})");
  const std::string setCookie = reply.header("Set-Cookie");
  if (reply.status != 200 || setCookie.empty()) {
    throw std::runtime_error("login of " + name + " answered " + std::to_string(reply.status));
  }
  // Keeps name and value only: "tally_session=abc; Path=/" becomes "tally_session=abc". Without a
  // semicolon the whole header is kept.
  return setCookie.substr(0, setCookie.find(';'));
}

long long countRows(const std::filesystem::path& path, const std::string& sql) {
  store::Database db(store::Options{path.string(), store::kBusyTimeoutMs, 1});
  store::Statement statement = db.prepare(sql);
  std::int64_t count = 0;
  statement.queryOne({}).scan(count);
  return count;
}

}  // namespace tally::testing
