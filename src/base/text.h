#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::base {

// Removes leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Case-insensitive ASCII comparison.
bool EqualFold(std::string_view a, std::string_view b);
// Splits on every occurrence of `sep`; an empty input gives one empty piece.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
// "[a b c]": a list of texts printed as a default value.
std::string FormatList(const std::vector<std::string>& parts);

// Edits (insertions, deletions, substitutions and swaps of neighbours) that
// turn `a` into `b`, or `limit + 1` once more than `limit` are needed.
size_t EditDistance(std::string_view a, std::string_view b, size_t limit);

// A duration in the short form "1h2m3.5s", "1m1.25s", "15ms", "2µs", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace orvane::base
