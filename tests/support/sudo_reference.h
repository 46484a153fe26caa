#pragma once

// The seven sudo failure patterns as regular expressions: the reference the
// linear scan must agree with. Only for texts of a few KiB: the library's
// matcher recurses once per byte a \s* takes.

#include <regex>
#include <string_view>
#include <vector>

namespace orvane::testsupport {

inline bool SudoReferenceMatch(std::string_view text) {
  static const std::vector<std::regex> patterns = [] {
    std::vector<std::regex> out;
    for (const char* p :
         {R"(sorry,?\s*try\s*again)", R"(incorrect\s*password)", R"(authentication\s*failure)",
          R"(sudo:\s*a\s*password\s*is\s*required)", R"(sudo:\s*\d+\s*incorrect\s*password\s*attempt)",
          R"(access\s*denied)", R"(permission\s*denied)"}) {
      out.emplace_back(p, std::regex::ECMAScript | std::regex::icase);
    }
    return out;
  }();
  for (const auto& p : patterns) {
    if (std::regex_search(text.begin(), text.end(), p)) return true;
  }
  return false;
}

}  // namespace orvane::testsupport
