/*
 * Reads memory and descriptor figures from /proc and registers them as gauges that are read anew
 * at each rendering. A figure that cannot be read travels as an empty optional, which orThrow
 * turns into an exception, and the registry then leaves that sample out instead of showing a false
 * zero.
 */
#include "metrics/process.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace tally::metrics {

std::optional<std::uint64_t> residentBytes() {
  // The second field of statm: resident pages.
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  // A file that did not open fails here too, so one test covers both cases. The first field is
  // read only to get past it.
  if (!(statm >> size >> resident)) return std::nullopt;
  // Pages to bytes: 1000 pages of 4096 bytes give 4096000.
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

std::optional<std::uint64_t> openDescriptors() {
  std::error_code ec;
  // With an error code, a folder that cannot be opened gives an empty result rather than an
  // exception.
  std::filesystem::directory_iterator it("/proc/self/fd", ec);
  if (ec) return std::nullopt;
  std::uint64_t count = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    ++count;
  }
  // The iterator's own descriptor on the folder was counted too.
  return count > 0 ? count - 1 : 0;
}

namespace {

// The text of the exception goes nowhere when render() makes the call: it catches everything and
// drops the sample.
double orThrow(std::optional<std::uint64_t> value) {
  if (!value) throw std::runtime_error("unreadable");
  return static_cast<double>(*value);
}

}  // namespace

void registerProcessMetrics(Registry& registry, std::string_view version) {
  registry.gaugeFunction("process_resident_memory_bytes", "Resident memory size in bytes.",
                         [] { return orThrow(residentBytes()); });
  registry.gaugeFunction("process_open_fds", "Number of open file descriptors.",
                         [] { return orThrow(openDescriptors()); });
  // The version is a label because a sample's value can only be a number.
  registry
      .gauge("tally_build_info", "The version of the running program, in its label; always 1.",
             {{"version", std::string(version)}})
      .set(1);
}

}  // namespace tally::metrics
