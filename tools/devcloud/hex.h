// Hex text of raw bytes, as tunnel messages travel in control requests and answers.
#pragma once

#include <string>

namespace devcloud {

// Lower-case hex of bytes, and back ("" + false on a malformed string).
std::string to_hex(const std::string& bytes);
bool from_hex(const std::string& hex, std::string& bytes);

}  // namespace devcloud
