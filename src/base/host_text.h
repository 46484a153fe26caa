#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Text that a host sends (GPU names, serials, library and decoder messages)
// is shown on the operator's console, in reports and in the log. A host must
// not be able to forge a line there or drive the operator's terminal.
namespace orvane::base {

// The most bytes of one host text that are shown, ellipsis included: enough
// for any real name or message, small enough that a host can't fill a report.
inline constexpr size_t kMaxHostTextBytes = 512;

// `text` made safe to show: C0 controls, DEL and C1 controls become visible
// escapes ("\n", "\t", "\x1b", "\x7f", "\u009b"), so do every format
// character (Unicode category Cf: the marks and overrides that reorder text,
// U+061C, zero-width characters, U+FEFF, the tag characters U+E0000 to
// U+E007F) and the line and paragraph separators, as "\u202e" or
// "\U000e0041", each byte of invalid UTF-8
// becomes "\xNN", and a result longer than kMaxHostTextBytes is cut at a
// character boundary and ends in "…". Backslashes are left as they are, so
// the function can be applied twice without changing the result again.
// `max` moves the cut; SIZE_MAX never cuts.
std::string EscapeHostText(std::string_view text, size_t max = kMaxHostTextBytes);

// The most bytes of a reason, or any line or record built from what hosts
// send: a host with a million GPUs must not make a report of megabytes.
inline constexpr size_t kMaxHostLineBytes = 2000;
// How many entries of a list built from host data (GPU names, serials) are
// shown before "… and N more".
inline constexpr size_t kMaxListedEntries = 8;

// `text` cut at a character boundary to at most `max` bytes, ellipsis
// included, and ending in "…" when it was cut.
std::string CapText(std::string text, size_t max = kMaxHostLineBytes);

// `text` cut at a character boundary, ending in "…" when it was cut, so that
// written as a JSON string (quotes and backslashes doubled, other controls
// as "\u00XX") it takes at most `max` bytes: a line is as long as it is
// written, not as long as it was before the escaping.
std::string CapForJSON(std::string text, size_t max = kMaxHostLineBytes);

// The first kMaxListedEntries of `entries`, and for the others one entry
// "… and N more".
std::vector<std::string> ListedEntries(const std::vector<std::string>& entries);

// ListedEntries joined with `sep`.
std::string JoinListed(const std::vector<std::string>& entries, std::string_view sep);

// The longest GPU serial number or UUID that is used.
inline constexpr size_t kMaxIdentifierBytes = 128;

// False for an identifier that must not be written to a CSV file or matched
// against a licence list, where a spreadsheet could misread it. A usable one
// is at most 128 bytes of printable ASCII without blanks, holds none of
// " ' , ; | \ = + @ and the backtick, and does not begin with "-". An empty
// identifier is an absent one, which callers handle themselves.
bool IsUsableIdentifier(std::string_view id);

}  // namespace orvane::base
