#include "web/files/static_files.hpp"

#include "base/ascii.hpp"
#include "http/byte_ranges.hpp"
#include "http/content_type.hpp"
#include "http/http_date.hpp"
#include "http/security_headers.hpp"
#include "http/static_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tally::web {

namespace {

namespace fs = std::filesystem;
using std::chrono::sys_seconds;

// Owns an open file descriptor.
class File {
 public:
  explicit File(int fd) noexcept : fd_(fd) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  File& operator=(File&&) = delete;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  int fd() const noexcept { return fd_; }

 private:
  int fd_;
};

struct OpenFile {
  File file;
  std::uint64_t size = 0;
  sys_seconds modified;
};

// The path the descriptor really refers to, when the system can tell.
std::optional<fs::path> openedPath(int fd) {
  std::error_code error;
  fs::path target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
  if (error) return std::nullopt;
  return target;
}

// Opens a regular file below `root`. The path is checked before opening and
// the opened file again afterwards, so a link swapped in between cannot lead
// outside. Opening does not block on a FIFO: it is refused by the type check.
std::optional<OpenFile> openBelowRoot(const fs::path& root, std::string_view relative) {
  const auto real = http::mapBelowRoot(root, relative);
  if (!real) return std::nullopt;
  File file(::open(real->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (file.fd() < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (const auto opened = openedPath(file.fd())) {
    std::error_code error;
    const fs::path realRoot = fs::canonical(root, error);
    if (error || !http::isWithin(realRoot, *opened)) return std::nullopt;
  }
  return OpenFile{std::move(file), static_cast<std::uint64_t>(info.st_size),
                  sys_seconds{std::chrono::seconds{info.st_mtim.tv_sec}}};
}

// Appends `length` bytes from `offset`; false when the file ends early or
// cannot be read.
bool readAt(int fd, std::uint64_t offset, std::uint64_t length, std::string& out) {
  const std::size_t start = out.size();
  out.resize(start + length);
  std::size_t done = 0;
  while (done < length) {
    const std::size_t chunk = std::min<std::uint64_t>(length - done, SSIZE_MAX);
    const ssize_t n = ::pread(fd, out.data() + start + done, chunk, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      out.resize(start);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

enum class Precondition { proceed, notModified, failed };

// The validators apply in the order that lets a stronger one decide first.
// There are no entity tags, so an If-Match or If-None-Match list matches
// only through "*". An If-Modified-Since later than `now` is no date this
// server gave out (a client's clock, or a forged date that would pin a
// cache to the copy it has), and counts as absent.
Precondition evaluatePreconditions(const http::Request& request, sys_seconds modified, sys_seconds now) {
  if (request.hasHeader("If-Match")) {
    if (base::trimSpaces(request.header("If-Match")) != "*") return Precondition::failed;
  } else if (const auto since = http::parseHttpDate(request.header("If-Unmodified-Since"))) {
    if (modified > *since) return Precondition::failed;
  }
  if (request.hasHeader("If-None-Match")) {
    if (base::trimSpaces(request.header("If-None-Match")) == "*") return Precondition::notModified;
  } else if (const auto since = http::parseHttpDate(request.header("If-Modified-Since"));
             since && *since <= now) {
    if (modified <= *since) return Precondition::notModified;
  }
  return Precondition::proceed;
}

// A Range is honoured unless If-Range names another version: only a date
// equal to the file's modification time keeps it (an entity tag never does).
bool rangeStillApplies(const http::Request& request, sys_seconds modified) {
  if (!request.hasHeader("If-Range")) return true;
  const auto date = http::parseHttpDate(request.header("If-Range"));
  return date && *date == modified;
}

http::RangeRequest requestedRanges(const http::Request& request, sys_seconds modified, std::uint64_t size) {
  if (!request.hasHeader("Range") || !rangeStillApplies(request, modified)) return {};
  return http::parseRangeHeader(request.header("Range"), size);
}

void replyEmpty(Context& context, int status) {
  context.status(status);
  context.response.setHeader("Content-Length", "0");
  context.writeHeaderNow();
}

// The reply before its body: status and headers, all set at once so that a
// failure while reading leaves nothing of them behind.
struct Reply {
  int status = 200;
  std::string contentType;
  std::string contentRange;
  std::uint64_t length = 0;
};

void sendHead(Context& context, const Reply& reply, sys_seconds modified) {
  context.status(reply.status);
  context.response.setHeader("Content-Type", reply.contentType);
  context.response.setHeader("Last-Modified", http::formatHttpDate(modified));
  context.response.setHeader("Accept-Ranges", "bytes");
  if (!reply.contentRange.empty()) context.response.setHeader("Content-Range", reply.contentRange);
  context.response.setHeader("Content-Length", std::to_string(reply.length));
}

// Sends the reply with `fill` appending the body; HEAD gets the same head
// and no body, and reads nothing.
template <typename Fill>
void send(Context& context, const Reply& reply, sys_seconds modified, Fill fill) {
  std::string body;
  if (context.request.method != "HEAD") {
    body.reserve(reply.length);
    if (!fill(body)) return replyEmpty(context, 500);
  }
  sendHead(context, reply, modified);
  context.writeHeaderNow();
  if (context.bodyAllowed()) context.write(body);
}

std::optional<std::string> contentTypeOf(const OpenFile& file, std::string_view relative) {
  if (const std::string_view byName = http::contentTypeByExtension(relative); !byName.empty()) {
    return std::string(byName);
  }
  std::string head;
  if (!readAt(file.file.fd(), 0, std::min<std::uint64_t>(file.size, http::kSniffLength), head))
    return std::nullopt;
  return std::string(http::sniffContentType(head));
}

void serveFile(Context& context, const OpenFile& file, std::string contentType) {
  const int fd = file.file.fd();
  const http::RangeRequest ranges = requestedRanges(context.request, file.modified, file.size);
  switch (ranges.status) {
    case http::RangeStatus::invalid:
    case http::RangeStatus::unsatisfiable:
      context.response.setHeader("Content-Range", http::unsatisfiedRange(file.size));
      return replyEmpty(context, 416);
    case http::RangeStatus::whole:
      return send(
          context,
          {.status = 200, .contentType = std::move(contentType), .contentRange = {}, .length = file.size},
          file.modified, [&](std::string& body) { return readAt(fd, 0, file.size, body); });
    case http::RangeStatus::partial:
      break;
  }
  if (ranges.ranges.size() == 1) {
    const http::ByteRange range = ranges.ranges.front();
    return send(context,
                {.status = 206,
                 .contentType = std::move(contentType),
                 .contentRange = http::contentRange(range, file.size),
                 .length = range.length},
                file.modified,
                [&](std::string& body) { return readAt(fd, range.first, range.length, body); });
  }
  const http::Multipart plan = planMultipart(ranges.ranges, file.size, contentType, http::makeBoundary());
  send(context, {.status = 206, .contentType = plan.contentType(), .contentRange = {}, .length = plan.length},
       file.modified, [&](std::string& body) {
         return appendMultipart(body, plan, [&](const http::ByteRange& range, std::string& out) {
           return readAt(fd, range.first, range.length, out);
         });
       });
}

void serve(const fs::path& root, Context& context) {
  const std::string_view method = context.request.method;
  if (method != "GET" && method != "HEAD") return replyEmpty(context, 404);
  const std::string_view param = context.param("filepath");
  // Directories are never listed, so a path that names one is answered
  // before it is looked up.
  if (param.empty() || http::namesDirectory(param)) return replyEmpty(context, 404);
  const auto relative = http::cleanRelativePath(param);
  if (!relative) return replyEmpty(context, 404);
  const auto file = openBelowRoot(root, *relative);
  if (!file) return replyEmpty(context, 404);

  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  switch (evaluatePreconditions(context.request, file->modified, now)) {
    case Precondition::failed:
      return replyEmpty(context, 412);
    case Precondition::notModified:
      // The validator goes back with a 304; the body's headers do not.
      context.status(304);
      context.response.setHeader("Last-Modified", http::formatHttpDate(file->modified));
      return context.writeHeaderNow();
    case Precondition::proceed:
      break;
  }
  auto contentType = contentTypeOf(*file, *relative);
  if (!contentType) return replyEmpty(context, 500);
  serveFile(context, *file, std::move(*contentType));
}

}  // namespace

Handler staticFiles(std::string root) {
  return [root = fs::path(std::move(root))](Context& context) {
    http::setSecurityHeaders(context.response);
    // Kept, but checked again on every use, so that a changed script is
    // picked up at once while an unchanged one costs only a 304.
    context.response.setHeader("Cache-Control", "no-cache");
    serve(root, context);
  };
}

}  // namespace tally::web
