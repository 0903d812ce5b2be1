/*
 * Turns raw bytes into lower-case hex, two digits per byte with the high nibble first, and parses
 * hex of either case back.
 */
#include "hex.h"

namespace devcloud {

std::string to_hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

bool from_hex(const std::string& hex, std::string& bytes) {
  auto nibble = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  bytes.clear();
  if (hex.size() % 2) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    // A bad digit anywhere clears the partial output, so false always comes with an empty string;
    // "0x41" fails on 'x'.
    if (hi < 0 || lo < 0) return bytes.clear(), false;
    bytes += static_cast<char>(hi << 4 | lo);
  }
  return true;
}

}  // namespace devcloud
