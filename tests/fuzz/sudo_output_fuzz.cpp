// sudo's output as the SSH client reads it: the failure-phrase scan against
// the seven regular expressions that state it, fed whole and in two pieces;
// the removal of the password's echo; and the mapping of library error
// texts. The input is "<password>\n<output>".

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "fuzz_check.h"
#include "ssh/internal/errors.h"
#include "ssh/internal/sudo_output.h"
#include "support/sudo_reference.h"

namespace {

// The library's matcher recurses once per byte a \s* takes; past this size
// the reference itself could overflow the stack.
constexpr size_t kMaxReferenced = 4096;

bool reference(std::string_view text) { return orvane::testsupport::SudoReferenceMatch(text); }

bool printable(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return false;
  }
  return true;
}

// Every prefix of every phrase, in the forms sudo writes them, with a few
// joints: text built from these repeats a phrase's start inside a broken
// match ("authenticauthentication failure"), which random bytes rarely do.
const std::vector<std::string>& phrasePrefixes() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> out{" ", "\t", "\r\n", ",", "7", "42", "x", "SUDO:", "Sorry"};
    for (std::string_view phrase :
         {"sorry, try again", "sorry try again", "incorrect password", "authentication failure",
          "sudo: a password is required", "sudo: 3 incorrect password attempts", "access denied",
          "permission denied"}) {
      for (size_t n = 1; n <= phrase.size(); ++n) out.emplace_back(phrase.substr(0, n));
    }
    return out;
  }();
  return all;
}

// An input that starts with 0x01 picks pieces: each following byte is the
// index of one prefix.
std::string fromPieces(std::string_view picks) {
  const auto& pieces = phrasePrefixes();
  std::string text;
  for (char c : picks) text += pieces[static_cast<unsigned char>(c) % pieces.size()];
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane::ssh;
  using namespace orvane::ssh::internal;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string built;
  if (!input.empty() && input.front() == '\x01') {
    built = fromPieces(input.substr(1));
    input = built;
  }
  const size_t nl = input.find('\n');
  const std::string_view password = nl == std::string_view::npos ? std::string_view() : input.substr(0, nl);
  const std::string_view output = nl == std::string_view::npos ? input : input.substr(nl + 1);

  const bool found = matchesSudoFailure(output);
  if (output.size() <= kMaxReferenced) FUZZ_CHECK(found == reference(output));
  // Pieces that split anywhere give the same answer as the whole.
  const size_t cut = password.size() % (output.size() + 1);
  SudoFailureScanner pieces;
  pieces.Feed(output.substr(0, cut));
  pieces.Feed(output.substr(cut));
  FUZZ_CHECK(pieces.Found() == found);

  const std::string cleaned = removeEcho(output, password);
  if (!password.empty()) FUZZ_CHECK(cleaned.find(password) == std::string::npos);

  // A library text comes out as one of the fixed words or escaped; either
  // way it holds no control byte and classifies without failing.
  const std::string mapped = mapLibraryError(output);
  FUZZ_CHECK(printable(mapped));
  orvane::base::Status simplified = simplifyError(orvane::base::Error(mapped));
  FUZZ_CHECK(simplified.has_value());
  FUZZ_CHECK(printable(simplified->message()));
  (void)isConnectionError(simplified);
  return 0;
}
