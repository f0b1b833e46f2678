#pragma once

#include "json/decode.hpp"
#include "json/render.hpp"
#include "record/record.hpp"
#include "web/context.hpp"

#include <string_view>

namespace tally::web {

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

namespace detail {

// Answers a body that did not decode: 400 with the JSON content type, the
// head fixed at once, and the failure noted on the request but kept out of
// its log line.
void rejectBody(Context& c, const json::DecodeResult& result);

// Sets the content type (while the head is open) and the status; returns
// whether a body may follow.
bool startReply(Context& c, int status);

}  // namespace detail

// Fills `record` from the request body (see decodeJson). On failure the 400
// head is already committed when this returns false, and `record` holds what
// was decoded, for the handler to send back with Reply.
template <record::FlatRecord R>
bool Decode(Context& c, R& record) {
  const json::DecodeResult result = json::decodeJson(c.request.body, record);
  if (result.ok()) return true;
  detail::rejectBody(c, result);
  return false;
}

// Sets the JSON content type (while the head is open) and `status`, for a
// body the handler writes itself, such as a streamed one; gives whether a
// body may follow.
inline bool StartReply(Context& c, int status) { return detail::startReply(c, status); }

// Sends `value` rendered as JSON with `status`. The body is dropped (and not
// even rendered) where none is allowed: 1xx, 204, 304 and HEAD.
template <json::Renderable V>
void Reply(Context& c, int status, const V& value) {
  if (detail::startReply(c, status)) c.write(json::renderJson(value));
}

}  // namespace tally::web
