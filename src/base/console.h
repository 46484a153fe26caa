#pragma once

#include <string_view>

namespace orvane::base {

// Writes the text and a line feed to standard output as one write, then
// flushes, so that lines written from many threads never mix and keep their
// order with every other console line.
void Println(std::string_view line);

}  // namespace orvane::base
