#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tally::http {

// A run of bytes of a file; never empty once parsed against the file's size.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t length = 0;

  bool operator==(const ByteRange&) const = default;
};

// What a Range header asks of a file of a given size.
enum class RangeStatus {
  whole,          // no usable Range: serve the whole file (other unit, too many, too much)
  invalid,        // "bytes=" with a malformed range list
  unsatisfiable,  // well-formed, but no range overlaps the file
  partial,        // `ranges` holds the satisfiable ranges, in the order asked
};

struct RangeRequest {
  RangeStatus status = RangeStatus::whole;
  std::vector<ByteRange> ranges;
};

// More ranges than this in one header are not served piecewise.
inline constexpr std::size_t kMaxRanges = 100;

// Reads a Range header value against a file of `size` bytes. Forms: "a-b"
// (inclusive, the end cut to the file), "a-" (to the end) and "-n" (the last n
// bytes), separated by commas with optional spaces or tabs. Ranges that start
// beyond the end are left out. More than `kMaxRanges` ranges, or satisfiable
// ranges adding up to more than the file (overlaps), give `whole`: answering
// them would cost more than the file itself.
RangeRequest parseRangeHeader(std::string_view value, std::uint64_t size);

// "bytes 0-499/1234".
std::string contentRange(const ByteRange& range, std::uint64_t size);
// "bytes */1234", for a 416 reply.
std::string unsatisfiedRange(std::uint64_t size);

// The framing of a multipart/byteranges body. The body is, in order, each
// part's head followed by that part's bytes, then the tail; `length` is its
// exact size in bytes.
struct Multipart {
  struct Part {
    ByteRange range;
    std::string head;  // delimiter line, Content-Type, Content-Range, blank line
  };
  std::string boundary;
  std::vector<Part> parts;
  std::string tail;  // the closing delimiter
  std::uint64_t length = 0;

  // "multipart/byteranges; boundary=...".
  std::string contentType() const;
};

// A fresh boundary: random letters and digits, which a file's bytes are not
// expected to contain.
std::string makeBoundary();

// Each part is labelled with `partType` and its Content-Range against `size`.
Multipart planMultipart(const std::vector<ByteRange>& ranges, std::uint64_t size, std::string_view partType,
                        std::string boundary);

// Appends the body planned by `plan` to `out`. `readPart` appends exactly the
// part's `range.length` bytes to its string, or returns false; the first
// false stops the assembly and is returned.
bool appendMultipart(std::string& out, const Multipart& plan,
                     const std::function<bool(const ByteRange&, std::string&)>& readPart);

}  // namespace tally::http
