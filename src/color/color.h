#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"

namespace orvane::color {

// Decides once whether colour is on: off when NO_COLOR is non-empty, TERM is
// "dumb" or standard output is not a terminal. Called at start-up, before any
// colour function is used; until then colour is off.
void Init();
// The decision itself, from the two environment values (null when unset) and
// whether standard output is a terminal.
bool Decide(const char* noColor, const char* term, bool stdoutIsTerminal);
// For tests: force the decision.
void SetEnabled(bool on);
bool Enabled();

// Each wraps the text in its terminal colour sequences, or returns it bare
// when colour is off. The program's lines use Red, Green, Yellow, Cyan and
// BoldRed; Blue, Magenta, White, BoldGreen and BoldWhite complete the
// palette of ten, with the sequences the colour tests pin, for lines that
// need another colour.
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

// The aliases, by meaning rather than colour. No line of the program uses
// them yet; they name the colours a new line should take.
inline std::string Success(std::string_view t) { return Green(t); }
inline std::string Failed(std::string_view t) { return Red(t); }
inline std::string Warning(std::string_view t) { return Yellow(t); }
inline std::string Info(std::string_view t) { return Cyan(t); }
inline std::string Error(std::string_view t) { return BoldRed(t); }
inline std::string IP(std::string_view t) { return BoldWhite(t); }

namespace internal {

template <typename T>
inline constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;

template <typename T>
void appendValue(std::string& out, const T& v) {
  if constexpr (kIsText<T>) {
    out.append(std::string_view(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    out.append(v ? "true" : "false");
  } else if constexpr (std::is_same_v<T, base::Error>) {
    out.append(v.message());
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    out.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out.push_back(' ');
      out.append(v[i]);
    }
    out.push_back(']');
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

// Joins the values as a plain print does: a blank between two neighbours
// only when neither of them is a text.
template <typename... Args>
std::string join(const Args&... args) {
  std::string out;
  bool first = true;
  bool prevText = false;
  auto one = [&](const auto& v) {
    constexpr bool kIsTextItem = kIsText<std::decay_t<decltype(v)>>;
    if (!first && !prevText && !kIsTextItem) out.push_back(' ');
    appendValue(out, v);
    first = false;
    prevText = kIsTextItem;
  };
  (one(args), ...);
  return out;
}

}  // namespace internal

// Variadic forms: any number of values joined as a plain print does, e.g.
// Red(1, 2) == Red("1 2") and Red("a", "b") == Red("ab").
#define ORVANE_COLOR_VARIADIC(Name)                                       \
  template <typename... Args>                                             \
    requires(!(sizeof...(Args) == 1 && (internal::kIsText<Args> && ...))) \
  std::string Name(const Args&... args) {                                 \
    return Name(std::string_view(internal::join(args...)));               \
  }
ORVANE_COLOR_VARIADIC(Red)
ORVANE_COLOR_VARIADIC(Green)
ORVANE_COLOR_VARIADIC(Yellow)
ORVANE_COLOR_VARIADIC(Blue)
ORVANE_COLOR_VARIADIC(Magenta)
ORVANE_COLOR_VARIADIC(Cyan)
ORVANE_COLOR_VARIADIC(White)
ORVANE_COLOR_VARIADIC(BoldRed)
ORVANE_COLOR_VARIADIC(BoldGreen)
ORVANE_COLOR_VARIADIC(BoldWhite)
ORVANE_COLOR_VARIADIC(Success)
ORVANE_COLOR_VARIADIC(Failed)
ORVANE_COLOR_VARIADIC(Warning)
ORVANE_COLOR_VARIADIC(Info)
ORVANE_COLOR_VARIADIC(Error)
ORVANE_COLOR_VARIADIC(IP)
#undef ORVANE_COLOR_VARIADIC

}  // namespace orvane::color
