/*
 * Works out a Content-Type in two independent ways: from the name's last extension, or from the
 * leading bytes. The extension lookup can come back empty, which leaves the choice to the caller,
 * while the sniffing ends in a plain text or binary fallback. Sniffing tries exact signatures
 * first, then a leading HTML tag, then a scan for binary bytes, and the first step that decides
 * wins. The views returned refer to string literals, so they outlive the arguments.
 */
#include "http/content_type.hpp"
#include "base/ascii.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace tally::http {

namespace {

struct Extension {
  std::string_view suffix;
  std::string_view type;
};

// Suffixes carry their dot, because the lookup compares from the last dot on.
constexpr std::array kExtensions{
    Extension{".avif", "image/avif"},
    Extension{".css", "text/css; charset=utf-8"},
    Extension{".csv", "text/csv; charset=utf-8"},
    Extension{".gif", "image/gif"},
    Extension{".htm", "text/html; charset=utf-8"},
    Extension{".html", "text/html; charset=utf-8"},
    Extension{".ico", "image/x-icon"},
    Extension{".jpeg", "image/jpeg"},
    Extension{".jpg", "image/jpeg"},
    Extension{".js", "text/javascript; charset=utf-8"},
    Extension{".json", "application/json"},
    Extension{".map", "application/json"},
    Extension{".mjs", "text/javascript; charset=utf-8"},
    Extension{".otf", "font/otf"},
    Extension{".pdf", "application/pdf"},
    Extension{".png", "image/png"},
    Extension{".svg", "image/svg+xml"},
    Extension{".ttf", "font/ttf"},
    Extension{".txt", "text/plain; charset=utf-8"},
    Extension{".wasm", "application/wasm"},
    Extension{".webmanifest", "application/manifest+json"},
    Extension{".webp", "image/webp"},
    Extension{".woff", "font/woff"},
    Extension{".woff2", "font/woff2"},
    Extension{".xml", "text/xml; charset=utf-8"},
};

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

// A byte that does not occur in text: the C0 controls other than tab, line
// feed, form feed, carriage return and escape.
bool binaryByte(unsigned char c) {
  // Bytes from 0x7F up pass as text, so UTF-8 and other 8-bit encodings are not taken for binary.
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

bool spaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Tags that, leading a document, mark it as HTML when a space or ">" follows.
constexpr std::array<std::string_view, 17> kHtmlTags{
    "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
    "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};

bool startsWithHtmlTag(std::string_view text) {
  for (std::string_view tag : kHtmlTags) {
    // The text must be longer than the tag, so that the byte after it exists. That byte also tells
    // tags apart: "<body>" fails at "<B", where "o" follows, and matches later at "<BODY".
    if (text.size() <= tag.size() || !base::equalsIgnoringCase(text.substr(0, tag.size()), tag)) continue;
    const char after = text[tag.size()];
    // A comment opener needs no delimiter after it.
    if (tag == "<!--" || after == ' ' || after == '>') return true;
  }
  return false;
}

struct Signature {
  std::string_view bytes;
  std::string_view type;
};

using namespace std::string_view_literals;

// The sv suffix keeps the length of literals that hold NULs; read as a C string, the icon's would
// be empty and match every file. The wasm literal is split because "\x00a" would be read as one
// hex escape.
constexpr std::array kSignatures{
    Signature{"\x89PNG\r\n\x1a\n"sv, "image/png"},
    Signature{"GIF87a"sv, "image/gif"},
    Signature{"GIF89a"sv, "image/gif"},
    Signature{"\xff\xd8\xff"sv, "image/jpeg"},
    Signature{"\x00\x00\x01\x00"sv, "image/x-icon"},
    Signature{"%PDF-"sv, "application/pdf"},
    Signature{"%!PS-Adobe-"sv, "application/postscript"},
    Signature{"PK\x03\x04"sv, "application/zip"},
    Signature{"\x1f\x8b\x08"sv, "application/x-gzip"},
    Signature{"\x00"
              "asm"sv,
              "application/wasm"},
    Signature{"wOFF"sv, "font/woff"},
    Signature{"wOF2"sv, "font/woff2"},
    Signature{"<?xml"sv, "text/xml; charset=utf-8"},
    Signature{"\xef\xbb\xbf"sv, "text/plain; charset=utf-8"},
    Signature{"\xfe\xff"sv, "text/plain; charset=utf-16be"},
    Signature{"\xff\xfe"sv, "text/plain; charset=utf-16le"},
};

std::string_view bySignature(std::string_view bytes) {
  for (const Signature& s : kSignatures) {
    if (bytes.starts_with(s.bytes)) return s.type;
  }
  // "RIFF", four bytes of length, then "WEBPVP".
  if (bytes.size() >= 14 && bytes.starts_with("RIFF") && bytes.substr(8, 6) == "WEBPVP") return "image/webp";
  return {};
}

}  // namespace

std::string_view contentTypeByExtension(std::string_view fileName) {
  const auto slash = fileName.find_last_of('/');
  // The directory goes first, so that a dot in it is not taken for an extension: "v1.2/README"
  // gives an empty result.
  if (slash != std::string_view::npos) fileName.remove_prefix(slash + 1);
  const auto dot = fileName.find_last_of('.');
  if (dot == std::string_view::npos) return {};
  const std::string_view suffix = fileName.substr(dot);
  for (const Extension& e : kExtensions) {
    if (base::equalsIgnoringCase(e.suffix, suffix)) return e.type;
  }
  return {};
}

std::string_view sniffContentType(std::string_view firstBytes) {
  const std::string_view bytes = firstBytes.substr(0, std::min(firstBytes.size(), kSniffLength));
  // A byte order mark counts as a signature, so HTML behind one is reported as plain text.
  if (const std::string_view type = bySignature(bytes); !type.empty()) return type;
  // Only the tag test skips leading whitespace; signatures must start at byte 0. For empty or
  // all-blank input the rest is empty, no tag matches, and the result is plain text.
  const auto start = std::find_if_not(bytes.begin(), bytes.end(), spaceByte);
  if (startsWithHtmlTag(bytes.substr(static_cast<std::size_t>(start - bytes.begin())))) return kHtml;
  const bool binary = std::any_of(bytes.begin(), bytes.end(),
                                  [](char c) { return binaryByte(static_cast<unsigned char>(c)); });
  return binary ? kBinary : kText;
}

}  // namespace tally::http
