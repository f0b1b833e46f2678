#pragma once

#include "metrics/registry.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace tally::metrics {

// What the kernel says about this process, read from /proc when asked;
// nothing when it cannot be read.
std::optional<std::uint64_t> residentBytes();
std::optional<std::uint64_t> openDescriptors();

// Registers process_resident_memory_bytes, process_open_fds and
// tally_build_info{version} (always 1) on `registry`.
void registerProcessMetrics(Registry& registry, std::string_view version);

}  // namespace tally::metrics
