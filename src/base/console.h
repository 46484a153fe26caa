#pragma once

#include <cstddef>
#include <string_view>

namespace orvane::base {

// Writes the text and a line feed to standard output as one write, then
// flushes, so that lines written from many threads never mix and keep their
// order with every other console line. A status line on show is erased
// first.
void Println(std::string_view line);

// True when standard output is a terminal that can take a status line:
// TERM is set and not "dumb".
bool StatusLineWanted();

// The width of the terminal on standard output, in columns: read on the first
// call and again after each SIGWINCH (a resized window), 80 when it can't be
// read. The first call installs the SIGWINCH handler.
size_t TerminalColumns();

// Draws one transient line at the cursor, without a line feed, in place of
// the status line on show: a carriage return, erase-line, then the text.
// The next Println, ClearStatus or EraseStatusForExit erases it.
void ShowStatus(std::string_view text);

// Erases the status line on show, if any.
void ClearStatus();

// Erases the status line on show, if any, with async-signal-safe calls
// only: for a signal handler that ends the process.
void EraseStatusForExit() noexcept;

}  // namespace orvane::base
