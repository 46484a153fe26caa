#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// What sudo prints on a terminal: how its refusals are recognised, and how
// the terminal's echo of the password is taken out of captured output.
namespace orvane::ssh::internal {

// Finds sudo's authentication-failure phrases, in any letter case, in output
// that arrives in pieces. The phrases, with any run of white space where a
// blank is shown and any run of digits for N:
//   "sorry[,] try again", "incorrect password", "authentication failure",
//   "sudo: a password is required", "sudo: N incorrect password attempt",
//   "access denied", "permission denied".
// It finds what the seven regular expressions find, overlapping starts
// included, and looks at each byte once: no backtracking, no recursion, and a
// partial phrase at the end of one piece is completed by the next.
class SudoFailureScanner {
 public:
  SudoFailureScanner();
  // Scans `more`, the output that follows what was fed before. True once a
  // phrase has been seen, in this piece or an earlier one.
  bool Feed(std::string_view more);
  bool Found() const { return found_; }

 private:
  // Per phrase, the set of positions its partial matches have reached.
  std::vector<uint64_t> states_;
  bool found_ = false;
};

// True when `text` holds one of the phrases.
bool matchesSudoFailure(std::string_view text);

// The bytes a terminal in its default cooked mode echoes for `password`
// followed by a line feed.
std::string echoedForm(std::string_view password);

// Removes the terminal's echo of the password from captured output, then
// masks any other occurrence of it, so that no result holds the password.
std::string removeEcho(std::string_view output, std::string_view password);

}  // namespace orvane::ssh::internal
