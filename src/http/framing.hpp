#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace tally::http {

// Where a request ends must be beyond doubt: when a proxy in front of the
// service and the service itself could read a head's framing in two ways,
// the bytes one of them takes for a body the other runs as a request of its
// own. So every head whose framing is open to a second reading is refused
// (400, and the connection closed) rather than read one way.

// Finds obsolete line folding, a header line that begins with a space or a
// tab and so continues the line before, in the raw bytes of a request head.
// One parser folds "Transfer-Encoding:\r\n chunked" into "chunked", another
// sees an empty value and a stray line. The head may be handed over in
// pieces, in order; the detector carries the end of one piece to the next.
class FoldDetector {
 public:
  void feed(std::string_view bytes) noexcept;
  bool folded() const noexcept { return folded_; }

 private:
  bool afterLineFeed_ = false;  // the last byte fed ended a line
  bool folded_ = false;
};

// How a request head declares its body: its version (10 or 11) and the
// values of its Transfer-Encoding and of its Content-Length header lines,
// each list in the order sent.
struct DeclaredFraming {
  unsigned version = 11;
  std::vector<std::string_view> transferEncoding;
  std::vector<std::string_view> contentLength;
};

// Why the body's end cannot be known for certain, for the refusal's text; or
// nothing when it can. Refused: any Transfer-Encoding in an HTTP/1.0 request;
// a Transfer-Encoding together with a Content-Length; a Transfer-Encoding
// that is anything but the one coding "chunked" (letter case ignored; empty
// list elements are skipped), since chunked is the only coding this server
// implements and it must come last; Content-Length values that are not
// decimal numbers or that differ from one another (the same value repeated
// is one length).
std::optional<std::string_view> framingFault(const DeclaredFraming& framing);

}  // namespace tally::http
