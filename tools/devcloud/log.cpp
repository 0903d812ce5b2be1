/*
 * Writes each line to stderr behind the program's name, newline-terminated.
 */
#include "log.h"

#include <cstdio>

namespace devcloud {

void log_line(const std::string& line) { std::fprintf(stderr, "corlan-devcloud: %s\n", line.c_str()); }

}  // namespace devcloud
