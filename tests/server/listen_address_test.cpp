// The listening address "localhost" is the loopback interface whatever the
// resolver knows: in a root without /etc/hosts (many containers) the name
// has no entry, and the service must still start.

#include "server/server.hpp"
#include "web/router.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netdb.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace tally::server {
namespace {

// What the child reports through its exit status.
constexpr int kListened = 0;
constexpr int kRefused = 1;
constexpr int kNoNamespace = 77;

// In a mount namespace of its own (and a user namespace, so that no root is
// needed), /etc/hosts is made empty; then a server is told to listen on
// `address`. The first line of what went wrong is written to `report`.
[[noreturn]] void listenWithoutHosts(const std::string& address, int report) {
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("/dev/null", "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
    ::_exit(kNoNamespace);
  }
  try {
    web::Router router({});
    ServerOptions options;
    options.address = address;
    options.ioThreads = 1;
    options.workers = 1;
    Server server(router, options);
    server.listen();
    const std::string bound = server.boundAddress() + "\n";
    (void)!::write(report, bound.data(), bound.size());
    ::_exit(kListened);
  } catch (const std::exception& e) {
    const std::string what = std::string(e.what()) + "\n";
    (void)!::write(report, what.data(), what.size());
    ::_exit(kRefused);
  }
}

TEST(ListenAddress, LocalhostNamesNeedNoResolver) {
  for (const char* address : {"localhost:0", "LocalHost.:0", "tally.localhost:0", ":0"}) {
    SCOPED_TRACE(address);
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe[0]);
      listenWithoutHosts(address, pipe[1]);
    }
    ::close(pipe[1]);
    std::string said;
    char chunk[256];
    for (ssize_t n; (n = ::read(pipe[0], chunk, sizeof chunk)) > 0;)
      said.append(chunk, static_cast<std::size_t>(n));
    ::close(pipe[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "no user and mount namespaces here";
    EXPECT_EQ(WEXITSTATUS(status), kListened) << said;
  }
}

}  // namespace
}  // namespace tally::server
