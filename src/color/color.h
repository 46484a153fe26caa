#pragma once

#include <string>
#include <string_view>

namespace orvane::color {

// Decides once whether colour is on: off when NO_COLOR is non-empty, TERM is
// "dumb" or standard output is not a terminal. Called at start-up, before any
// colour function is used; until then colour is off.
void Init();
// For tests: force the decision.
void SetEnabled(bool enabled);
bool Enabled();

// Each wraps the text in its terminal colour sequences, or returns it bare
// when colour is off.
std::string Red(std::string_view text);
std::string Green(std::string_view text);
std::string Yellow(std::string_view text);
std::string Blue(std::string_view text);
std::string Magenta(std::string_view text);
std::string Cyan(std::string_view text);
std::string White(std::string_view text);
std::string BoldRed(std::string_view text);
std::string BoldGreen(std::string_view text);
std::string BoldWhite(std::string_view text);

// The aliases.
inline std::string Success(std::string_view t) { return Green(t); }
inline std::string Failed(std::string_view t) { return Red(t); }
inline std::string Warning(std::string_view t) { return Yellow(t); }
inline std::string Info(std::string_view t) { return Cyan(t); }
inline std::string Error(std::string_view t) { return BoldRed(t); }
inline std::string IP(std::string_view t) { return BoldWhite(t); }

}  // namespace orvane::color
