#pragma once

#include <string>

namespace orvane::base {

// Overwrites the text's bytes in a way the compiler can't drop, then empties it.
void Wipe(std::string& text);

// Wipes a text when the scope ends, on every path out.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& text) : text_(text) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { Wipe(text_); }

 private:
  std::string& text_;
};

}  // namespace orvane::base
