// Reads arbitrary Range headers against files of arbitrary sizes and checks
// the promises that keep a reply bounded: every range lies within the file,
// there are at most kMaxRanges of them, together they never ask for more
// than the file, and the multipart body is exactly as long as planned.

#include "fuzz_support.hpp"

#include "http/byte_ranges.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace {

using namespace tally;
using http::RangeStatus;

// The non-empty elements of the list after "bytes=", counted on their own.
std::size_t elementCount(std::string_view value) {
  const auto first = value.find_first_not_of(" \t");
  if (first == std::string_view::npos) return 0;
  value.remove_prefix(first);
  if (value.size() < 6) return 0;
  std::size_t count = 0;
  std::size_t start = 6;
  for (std::size_t i = 6; i <= value.size(); ++i) {
    if (i < value.size() && value[i] != ',') continue;
    const std::string_view element = value.substr(start, i - start);
    if (element.find_first_not_of(" \t") != std::string_view::npos) ++count;
    start = i + 1;
  }
  return count;
}

void checkPartial(const http::RangeRequest& request, std::uint64_t size) {
  fuzz::check(!request.ranges.empty(), "a partial answer without ranges");
  fuzz::check(request.ranges.size() <= http::kMaxRanges, "more ranges than allowed");
  std::uint64_t total = 0;
  for (const http::ByteRange& r : request.ranges) {
    fuzz::check(r.length > 0, "an empty range");
    fuzz::check(r.first < size && r.length <= size - r.first, "a range beyond the end of the file",
                http::contentRange(r, size));
    total += r.length;
    fuzz::check(total <= size, "the ranges ask for more than the file");
  }
}

// Builds the multipart body with stand-in bytes and compares its length
// with the plan's, which goes out as Content-Length.
void checkMultipart(const http::RangeRequest& request, std::uint64_t size) {
  const http::Multipart plan = http::planMultipart(request.ranges, size, "text/plain", http::makeBoundary());
  std::string body;
  const bool built = http::appendMultipart(body, plan, [](const http::ByteRange& r, std::string& out) {
    out.append(static_cast<std::size_t>(r.length), 'x');
    return true;
  });
  fuzz::check(built, "the multipart body was not built");
  fuzz::check(body.size() == plan.length, "the multipart body is not as long as planned");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte picks the size's scale, so that tiny files, ordinary ones
  // and sizes near the 64-bit limit all come up.
  if (size < 9) return 0;
  std::uint64_t raw = 0;
  std::memcpy(&raw, data + 1, sizeof raw);
  std::uint64_t fileSize = raw;
  switch (data[0] % 4) {
    case 0:
      fileSize = raw % 16;
      break;
    case 1:
      fileSize = raw % 4096;
      break;
    case 2:
      fileSize = raw % (std::uint64_t{1} << 40);
      break;
    default:
      break;
  }
  const std::string_view value(reinterpret_cast<const char*>(data + 9), size - 9);

  const http::RangeRequest request = http::parseRangeHeader(value, fileSize);
  if (request.status != RangeStatus::partial) {
    fuzz::check(request.ranges.empty(), "ranges given with an answer that serves none");
  } else {
    checkPartial(request, fileSize);
    if (fileSize <= 4096) checkMultipart(request, fileSize);
  }
  if (elementCount(value) > http::kMaxRanges && value.find_first_not_of(" \t") != std::string_view::npos) {
    // Too many ranges is never served piecewise, whatever they say.
    fuzz::check(request.status != RangeStatus::partial, "more than the allowed number of ranges were served");
  }
  return 0;
}
