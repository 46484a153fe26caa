#pragma once

// Options as functions: a caller passes a list of them, and the callee
// applies them in order to a record that starts from its defaults, so that
// a later option overrides an earlier one and an absent (empty) one is
// skipped.

#include <functional>
#include <vector>

namespace orvane::base {

template <typename Record>
using Option = std::function<void(Record&)>;

// `record` with every option applied in order.
template <typename Record>
Record ApplyOptions(const std::vector<Option<Record>>& options, Record record = {}) {
  for (const auto& option : options) {
    if (option) option(record);
  }
  return record;
}

}  // namespace orvane::base
