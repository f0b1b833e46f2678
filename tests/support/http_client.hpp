#pragma once

#include <map>
#include <string>
#include <vector>

namespace tally::testing {

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (letter case ignored), or empty.
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};

// One request over a fresh connection to 127.0.0.1:port.
HttpReply request(int port, const std::string& method, const std::string& target,
                  const std::string& body = "",
                  const std::vector<std::pair<std::string, std::string>>& headers = {});

// Sends `bytes` as they are and reads until the server closes the connection
// or `timeoutMs` passes; gives everything read.
std::string rawExchange(int port, const std::string& bytes, int timeoutMs = 5000);

}  // namespace tally::testing
