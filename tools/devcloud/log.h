// The devcloud's log: one line each, on stderr.
#pragma once

#include <string>

namespace devcloud {

// Writes one log line to stderr.
void log_line(const std::string& line);

}  // namespace devcloud
