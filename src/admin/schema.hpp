#pragma once

namespace tally::admin {

// database/schema.sql, built into the tool.
extern const char* const kSchema;

}  // namespace tally::admin
