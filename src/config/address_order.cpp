/*
 * Turns a host's text into the byte key that hosts are sorted by, trying IPv4 first, then IPv6,
 * and falling back to the text itself.
 */
#include "config/address_order.h"

#include <arpa/inet.h>

#include "config/config.h"

namespace orvane::config {

std::string ipToSortable(std::string_view text) {
  if (auto v4 = parseIPv4(text)) {
    return {static_cast<char>(*v4 >> 24), static_cast<char>(*v4 >> 16), static_cast<char>(*v4 >> 8),
            static_cast<char>(*v4)};
  }
  // A zoned address is no address.
  if (text.find(':') == std::string_view::npos || text.find('%') != std::string_view::npos) {
    return std::string(text);
  }
  // inet_pton needs a terminated string, which a view may lack.
  std::string copy(text);
  unsigned char buf[16];
  if (inet_pton(AF_INET6, copy.c_str(), buf) != 1) return copy;
  return std::string(reinterpret_cast<const char*>(buf), sizeof buf);
}

}  // namespace orvane::config
