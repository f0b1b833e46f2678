// tally-probe: the two measurements wrk cannot make.
//
//   tally-probe idle PORT COUNT PID      opens COUNT keep-alive connections to 127.0.0.1:PORT, sends one
//                                        GET /getTasks on each, reads the reply, keeps them open, and prints
//                                        how much the resident memory of process PID grew
//   tally-probe startup BINARY WORKDIR PORT RUNS
//                                        starts BINARY in WORKDIR (release mode, on 127.0.0.1:PORT) RUNS
//                                        times and prints the wall time from the spawn to the first answered
//                                        GET /getTasks
//
// Both print one line of key=value figures.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// HTTP/1.1 keeps a connection open unless a side asks otherwise, so the request needs no
// Connection header for idle to hold its connections. The empty line ends the head, and there is
// no body.
constexpr std::string_view kRequest = "GET /getTasks HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Owns one descriptor and closes it on destruction; -1 stands for none. Moving leaves -1 in the
// source, so exactly one object closes the descriptor when idle moves its sockets into the vector.
// The declared move constructor also rules out copying, which would close the same descriptor
// twice.
class Socket {
 public:
  explicit Socket(int fd) noexcept : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const noexcept { return fd_; }

 private:
  int fd_;
};

// A connected socket, or -1 in the Socket while nothing listens yet.
Socket connectTo(int port) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd() < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Every connect failure ends here, not just a refused one. The local socket is closed on return,
  // so each retry by startOnce begins with a fresh descriptor.
  if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return Socket(-1);
  // Without TCP_NODELAY the kernel may hold back small writes to join them, and that delay would
  // count in the measured time.
  const int one = 1;
  ::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

// send may take only part of the bytes, so the view is shortened by what went out until nothing is
// left. MSG_NOSIGNAL makes a broken connection an error return, and so an exception, where SIGPIPE
// would end the process.
void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads one reply with a Content-Length (all Tally's replies have one);
// false when the connection ends first.
bool readReply(int fd) {
  std::string in;
  char chunk[16 * 1024];
  std::size_t headEnd = std::string::npos;
  std::size_t wanted = 0;
  for (;;) {
    // The head is searched for only until it is found, so wanted is worked out once. With the
    // blank line at offset 60 and a Content-Length of 2, wanted is 60 + 4 + 2 = 66 bytes.
    if (headEnd == std::string::npos) {
      headEnd = in.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        // Header names are case-insensitive, so a lowercased copy of the head is searched.
        std::string head = in.substr(0, headEnd);
        std::transform(head.begin(), head.end(), head.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        const std::size_t at = head.find("content-length:");
        // 15 is the length of "content-length:". stoul skips the space after it and stops at the
        // line's end. A reply without the header counts as having no body.
        const std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 15));
        wanted = headEnd + 4 + length;
      }
    }
    if (headEnd != std::string::npos && in.size() >= wanted) return true;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    in.append(chunk, static_cast<std::size_t>(n));
  }
}

// Finds the line that starts with the field's name and a colon. For "VmRSS:   1234 kB" stol skips
// the blanks, stops before the unit and gives 1234.
long residentKb(int pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  throw std::runtime_error("no " + key + " for process " + std::to_string(pid));
}

// Raises the soft limit to the hard one, which needs no privilege. A failure is not reported here;
// if descriptors then run out, connectTo throws.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

int idle(int port, int count, int pid) {
  raiseOpenFileLimit();
  const long before = residentKb(pid, "VmRSS");
  std::vector<Socket> open;
  open.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    Socket s = connectTo(port);
    if (s.fd() < 0) throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    // Connections are made one after another, each fully answered before the next opens, so every
    // one counted has been served once.
    sendAll(s.fd(), kRequest);
    if (!readReply(s.fd())) throw std::runtime_error("connection " + std::to_string(i) + " closed early");
    open.push_back(std::move(s));
  }
  // Let the server settle into waiting on every connection.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // The kernel's kB are 1024 bytes: a growth of 2000 kB over 1000 connections prints as 2048 bytes
  // each.
  const long after = residentKb(pid, "VmRSS");
  std::printf("connections=%d rss_before_kb=%ld rss_after_kb=%ld per_connection_bytes=%.0f\n", count, before,
              after, static_cast<double>(after - before) * 1024.0 / count);
  return 0;
}

pid_t spawn(const std::string& binary, const std::string& workdir, int port) {
  // Built before the fork because putenv keeps the pointer it is given; the string must live until
  // execl replaces the child.
  const std::string address = "TALLY_ADDR=127.0.0.1:" + std::to_string(port);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // The child leaves through _exit, so it neither flushes stdio buffers copied from the parent
    // nor runs its exit handlers.
    if (::chdir(workdir.c_str()) != 0) ::_exit(127);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::putenv(const_cast<char*>("TALLY_MODE=release"));
    ::putenv(const_cast<char*>(address.c_str()));
    ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

double startOnce(const std::string& binary, const std::string& workdir, int port) {
  // The clock starts before the fork, so the figure includes fork, exec and up to one 100
  // microsecond pause between attempts.
  const auto start = Clock::now();
  const pid_t pid = spawn(binary, workdir, port);
  double ms = -1;
  while (Clock::now() - start < std::chrono::seconds(10)) {
    Socket s = connectTo(port);
    if (s.fd() < 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      continue;
    }
    sendAll(s.fd(), kRequest);
    // A connection that ends before a whole reply is not an answer; the loop tries again with a
    // new one.
    if (readReply(s.fd())) {
      ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      break;
    }
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // Checked only after the child has been killed and reaped, so a timeout leaves no process behind
  // to hold the port.
  if (ms < 0) throw std::runtime_error("no answer within 10 s");
  return ms;
}

int startup(const std::string& binary, const std::string& workdir, int port, int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) times.push_back(startOnce(binary, workdir, port));
  // Sorting puts the median in the middle; for an even count it is the upper of the two, as index
  // 2 of 4 runs.
  std::sort(times.begin(), times.end());
  std::printf("runs=%d median_ms=%.2f min_ms=%.2f max_ms=%.2f\n", runs, times[times.size() / 2],
              times.front(), times.back());
  return 0;
}

int usage() {
  std::fputs(
      "usage: tally-probe idle PORT COUNT PID\n"
      "       tally-probe startup BINARY WORKDIR PORT RUNS\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 4 && args[0] == "idle")
      return idle(std::stoi(args[1]), std::stoi(args[2]), std::stoi(args[3]));
    if (args.size() == 5 && args[0] == "startup") {
      return startup(args[1], args[2], std::stoi(args[3]), std::stoi(args[4]));
    }
  } catch (const std::exception& e) {
    // A number that does not parse makes stoi throw and ends here with status 1; a wrong count of
    // arguments gives the usage and 2.
    std::fprintf(stderr, "tally-probe: %s\n", e.what());
    return 1;
  }
  return usage();
}
