#pragma once

// Helpers of the reliability and load tests: raw sockets that can misbehave, and
// what /proc tells about the server process.

#include "support/server_process.hpp"
#include "support/test_support.hpp"

#include "store/database.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace tally::testing {

// Whether this build runs under AddressSanitizer or ThreadSanitizer, whose
// allocators hold on to freed memory and whose speed is not the program's:
// memory figures and load are measured in the plain build only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif

// A TCP connection to 127.0.0.1:port whose bytes the test writes itself.
// Closed when the object goes.
class RawSocket {
 public:
  explicit RawSocket(int port);
  // From another loopback address ("127.0.0.2": Linux takes any of
  // 127.0.0.0/8 as a source), so that the server sees another client; with
  // `receiveBuffer` bytes of receive buffer (0: the system's), which a client
  // that does not read keeps small to make the server hold its reply.
  RawSocket(int port, const std::string& source, int receiveBuffer = 0);
  ~RawSocket();
  RawSocket(RawSocket&& other) noexcept;
  RawSocket& operator=(RawSocket&&) = delete;
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  // False when the server no longer takes bytes (it closed or reset).
  bool send(std::string_view bytes);
  // Sends what the socket takes without waiting; how many bytes that was
  // (0 also when the server no longer takes any).
  std::size_t sendSome(std::string_view bytes);
  // Reads until the server closes the connection or `timeout` passes.
  std::string readUntilClosed(std::chrono::milliseconds timeout);
  // Reads until `text` has arrived, the connection closes or `timeout` passes.
  std::string readUntil(std::string_view text, std::chrono::milliseconds timeout);
  // Reads as readUntilClosed does, but at most `each` bytes a time with
  // `pause` after each read: a client on a slow line.
  std::string readSlowly(std::size_t each, std::chrono::milliseconds pause,
                         std::chrono::milliseconds timeout);
  // Whether the server has closed its side: a read gives end of stream or
  // an error within `timeout`. Bytes that arrive first are dropped.
  bool closedByServer(std::chrono::milliseconds timeout);
  // Closes at once with a reset instead of an orderly end.
  void reset();
  void close();

 private:
  int fd_ = -1;
};

// The status of the first reply in `raw` ("HTTP/1.1 404 ..."), or 0.
int statusOf(std::string_view raw);

// The bytes that clients have sent to the service listening on `port` and
// that it has not read yet: what the system's connections to that port hold
// in their receive queues (/proc/net/tcp and tcp6). 0 once the service has
// read everything sent to it.
std::size_t unreadBytesAt(int port);
// The bytes the service listening on `port` has written that its clients
// have not read yet (their send queues): more than 0 while a reply waits for
// a client that does not read.
std::size_t unsentBytesAt(int port);

// What /proc says about a process.
std::size_t openDescriptors(int pid);
// Those of them that lead to the database files. The pool keeps up to
// store::Options::maxIdle idle connections with two descriptors each (file
// and WAL) and the shared memory file, so they vary with how many requests
// ran at once.
std::size_t databaseDescriptors(int pid);
// The others: sockets, pipes, event queues, timers, standard streams.
inline std::size_t otherDescriptors(int pid) { return openDescriptors(pid) - databaseDescriptors(pid); }
inline const std::size_t kMaxDatabaseDescriptors = 2 * store::Options{}.maxIdle + 1;
// What the descriptors lead to, for a failure message: "3 x socket, 1 x /tmp/.../data.db".
std::string describeDescriptors(int pid);
std::size_t residentKb(int pid);  // VmRSS
// Of that, the process's own pages (heap, stacks), without the files it
// maps (the program, its libraries, the write-ahead log's index), whose
// resident share follows the page cache rather than what the process holds.
std::size_t anonymousResidentKb(int pid);  // RssAnon
std::size_t peakResidentKb(int pid);       // VmHWM

// Sends one request on each of enough connections that every I/O thread of
// the server has served one: a thread sets up its event queue and timer
// descriptors on its first connection, and those belong in a baseline.
void warmUpConnections(int port);

// Polls `done` until it gives true or `timeout` passes; gives its last answer.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// A working directory like the repository's, with the demo data, and the
// service running in it. `prepare` may change the directory before the
// service starts.
class RunningService {
 public:
  explicit RunningService(std::map<std::string, std::string> env = {},
                          const std::function<void(const std::filesystem::path&)>& prepare = {});

  int port() const noexcept { return server_->port(); }
  int pid() const noexcept { return server_->pid(); }
  const std::filesystem::path& dir() const noexcept { return dir_.path(); }
  std::filesystem::path database() const { return dir_.path() / "database/data.db"; }
  ServerProcess& server() noexcept { return *server_; }
  // Starts the service again in the same directory (after it was killed).
  // The sessions of the old process stay in the file; cookie() signs in
  // afresh all the same.
  void restart();

  // The Cookie header ("tally_session=...") of a live session of the admin
  // "tester" (uid 2, after the demo user), who is added on first use.
  std::string cookie();
  static constexpr const char* kTester = "tester";
  static constexpr const char* kTesterPassword = "Tester-Password-4711";
  static constexpr int kTesterUid = 2;

 private:
  std::map<std::string, std::string> env_;
  TempDir dir_;
  std::unique_ptr<ServerProcess> server_;
  bool testerAdded_ = false;
  std::string cookie_;
};

// Logs `name` in; gives the Cookie header of the new session. Throws when
// the login does not succeed.
std::string loginCookie(int port, const std::string& name, const std::string& password);

// How many rows `sql` (a "SELECT count(*) ...") counts in the file at `path`.
long long countRows(const std::filesystem::path& path, const std::string& sql);

}  // namespace tally::testing
