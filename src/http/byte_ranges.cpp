/*
 * Answers Range headers in two stages: parsing a header into byte runs cut to the file's size,
 * then framing several runs as one multipart body. Parsing sorts each list element into malformed,
 * out of reach or usable, and the whole header's status follows from those. planMultipart fixes
 * all framing text and the total length before any file bytes are read, and appendMultipart then
 * writes the body in that same order.
 */
#include "http/byte_ranges.hpp"

#include "base/ascii.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <random>

namespace tally::http {

namespace {

constexpr std::uint64_t kMaxNumber = std::numeric_limits<std::uint64_t>::max();

// `prefix` must be in lower case already, since only the characters of `text` are folded.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char c = text[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != prefix[i]) return false;
  }
  return true;
}

// A non-empty run of decimal digits; values beyond 64 bits saturate, which
// keeps their meaning (far beyond any file) without overflowing.
std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // The test runs before the multiplication, so nothing wraps. Once saturated, the value stays
    // at the maximum however many digits follow.
    value = value > (kMaxNumber - digit) / 10 ? kMaxNumber : value * 10 + digit;
  }
  return value;
}

enum class BoundsKind { invalid, unsatisfiable, satisfiable };

struct Bounds {
  BoundsKind kind = BoundsKind::invalid;
  ByteRange range;
};

// Handles "-n". With 1234 bytes, "-500" gives first 734 and length 500, while "-2000" is cut to
// the whole file.
Bounds suffixBounds(std::string_view lengthText, std::uint64_t size) {
  const auto wanted = number(lengthText);
  if (!wanted) return {};
  if (*wanted == 0 || size == 0) return {BoundsKind::unsatisfiable, {}};
  const std::uint64_t length = std::min(*wanted, size);
  return {BoundsKind::satisfiable, {size - length, length}};
}

// One element of the list: "a-b", "a-" or "-n".
Bounds parseBounds(std::string_view piece, std::uint64_t size) {
  const auto dash = piece.find('-');
  if (dash == std::string_view::npos) return {};
  const std::string_view firstText = piece.substr(0, dash);
  const std::string_view lastText = piece.substr(dash + 1);
  if (firstText.empty()) return suffixBounds(lastText, size);

  const auto first = number(firstText);
  if (!first) return {};
  // An open end such as "500-" starts as the largest number, and the cut to size - 1 below turns
  // it into the file's last byte.
  std::uint64_t last = kMaxNumber;
  if (!lastText.empty()) {
    const auto parsed = number(lastText);
    // A reversed range such as "9-5" is malformed whatever the file's size, so this comes before
    // any comparison with `size`.
    if (!parsed || *parsed < *first) return {};
    last = *parsed;
  }
  // This also catches every range on an empty file, so size - 1 below cannot wrap.
  if (*first >= size) return {BoundsKind::unsatisfiable, {}};
  last = std::min(last, size - 1);
  // Both ends are inclusive, hence the 1: "0-499" has length 500.
  return {BoundsKind::satisfiable, {*first, last - *first + 1}};
}

bool exceedsFile(const std::vector<ByteRange>& ranges, std::uint64_t size) {
  std::uint64_t total = 0;
  for (const ByteRange& r : ranges) {
    // Every length is at most `size`, so the sum cannot wrap before it passes `size`.
    total += r.length;
    if (total > size) return true;
  }
  return false;
}

}  // namespace

RangeRequest parseRangeHeader(std::string_view value, std::uint64_t size) {
  value = base::trimSpaces(value);
  constexpr std::string_view kUnit = "bytes=";
  if (!startsWithNoCase(value, kUnit)) return {};
  std::string_view list = value.substr(kUnit.size());

  RangeRequest result{RangeStatus::partial, {}};
  std::size_t count = 0;
  while (true) {
    const auto comma = list.find(',');
    // Without a further comma, the count is npos and substr takes the rest of the list.
    const std::string_view element = base::trimSpaces(list.substr(0, comma));
    if (!element.empty()) {
      // The list may hold empty elements; only real ones count.
      if (++count > kMaxRanges) return {};
      const Bounds bounds = parseBounds(element, size);
      // One malformed element refuses the whole header, even after usable ones; an unsatisfiable
      // element is merely left out.
      if (bounds.kind == BoundsKind::invalid) return {RangeStatus::invalid, {}};
      if (bounds.kind == BoundsKind::satisfiable) result.ranges.push_back(bounds.range);
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  // Reached by "bytes=" and by lists of nothing but commas and blanks.
  if (count == 0) return {RangeStatus::invalid, {}};
  if (result.ranges.empty()) return {RangeStatus::unsatisfiable, {}};
  // For 120 bytes, "0-99,50-149" becomes lengths 100 and 70; their sum of 170 exceeds the file, so
  // it is served whole.
  if (exceedsFile(result.ranges, size)) return {};
  return result;
}

std::string contentRange(const ByteRange& range, std::uint64_t size) {
  // The range must not be empty: with length 0 the last position would fall before the first.
  return fmt::format("bytes {}-{}/{}", range.first, range.first + range.length - 1, size);
}

std::string unsatisfiedRange(std::uint64_t size) { return fmt::format("bytes */{}", size); }

std::string Multipart::contentType() const { return "multipart/byteranges; boundary=" + boundary; }

std::string makeBoundary() {
  constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
  // One generator per thread, seeded on first use, so concurrent calls share no state and need no
  // lock.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string boundary(32, '0');
  for (char& c : boundary) c = kAlphabet[pick(generator)];
  return boundary;
}

Multipart planMultipart(const std::vector<ByteRange>& ranges, std::uint64_t size, std::string_view partType,
                        std::string boundary) {
  Multipart plan;
  plan.boundary = std::move(boundary);
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    // The line break that ends a part's bytes belongs to the next delimiter.
    std::string head =
        fmt::format("{}--{}\r\nContent-Type: {}\r\nContent-Range: {}\r\n\r\n", i == 0 ? "" : "\r\n",
                    plan.boundary, partType, contentRange(ranges[i], size));
    // Counts the part's bytes without reading them, so the total holds only if readPart later
    // delivers exactly range.length bytes.
    plan.length += head.size() + ranges[i].length;
    plan.parts.push_back({ranges[i], std::move(head)});
  }
  plan.tail = fmt::format("\r\n--{}--\r\n", plan.boundary);
  plan.length += plan.tail.size();
  return plan;
}

bool appendMultipart(std::string& out, const Multipart& plan,
                     const std::function<bool(const ByteRange&, std::string&)>& readPart) {
  for (const Multipart::Part& part : plan.parts) {
    out += part.head;
    // On failure `out` keeps what was appended so far, including this part's head; the caller must
    // not take it for a complete body.
    if (!readPart(part.range, out)) return false;
  }
  out += plan.tail;
  return true;
}

}  // namespace tally::http
