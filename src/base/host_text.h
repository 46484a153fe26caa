#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Text that a host sends (GPU names, serials, library and decoder messages)
// is shown on the operator's console, in reports and in the log. A host must
// not be able to forge a line there or drive the operator's terminal.
namespace orvane::base {

// The most bytes of one host text that are shown, ellipsis included: enough
// for any real name or message, small enough that a host can't fill a report.
inline constexpr size_t kMaxHostTextBytes = 512;

// `text` made safe to show: C0 controls, DEL and C1 controls become visible
// escapes ("\n", "\t", "\x1b", "\x7f", "\u009b"), each byte of invalid UTF-8
// becomes "\xNN", and a result longer than kMaxHostTextBytes is cut at a
// character boundary and ends in "…". Backslashes are left as they are, so
// the function can be applied twice without changing the result again.
std::string EscapeHostText(std::string_view text);

// False for an identifier that must not be written to a CSV file or matched
// against a licence list: one that holds a control character (C0, DEL, C1),
// or starts with a character a spreadsheet reads as a formula ('=', '+', '-',
// '@', tab, CR).
bool IsUsableIdentifier(std::string_view id);

}  // namespace orvane::base
