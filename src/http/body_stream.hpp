#pragma once

#include <cstddef>
#include <string>

namespace tally::http {

// A reply body made piece by piece while it is sent, for a body too large
// to hold whole. The server asks for the next piece only once the one
// before has been handed to the socket, so a client that reads slowly holds
// back the making, not the server's memory.
//
// Contract: next() is called from one thread at a time (not always the
// same one), never concurrently, and may block (it may read the store).
// Each call replaces `piece` with the next bytes of the body and gives true,
// or gives false at the end (then `piece` is empty). A throw means the body
// cannot be finished: the bytes sent before stand and the reply is cut, so
// that the client sees an incomplete reply rather than a short one that
// looks whole. A stream is used for one reply and never retried.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual bool next(std::string& piece) = 0;
  // What the stream keeps beside the pieces it makes, in bytes, for the
  // server to count while the reply is under way (its pieces it counts itself).
  virtual std::size_t heldBytes() const noexcept { return 0; }
};

}  // namespace tally::http
