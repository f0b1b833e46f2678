#pragma once

#include <string_view>

namespace tally::api {

// The API's description: the OpenAPI document merged from docs/api/*.json
// when the service was built (by tally-api-doc), as compact JSON. The text
// lives as long as the process.
std::string_view apiDocument() noexcept;

}  // namespace tally::api
