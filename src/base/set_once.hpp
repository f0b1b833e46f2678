#pragma once

#include <optional>
#include <utility>

namespace tally::base {

// Sets `slot` to `value` unless it holds one already or `value` is empty:
// for the parameters that a request may give once (a second one is
// refused, not taken over the first). Whether it was set.
template <class T>
bool setOnce(std::optional<T>& slot, std::optional<T> value) {
  if (slot || !value) return false;
  slot = std::move(value);
  return true;
}

}  // namespace tally::base
