// Command-line parsing and usage text of corlan-devcloud.
#pragma once

#include "config.h"

#include <string>

namespace devcloud {

enum class parse_result { run, help, bad };

// Fills cfg from argv; on parse_result::bad, error says why.
parse_result parse_options(int argc, char** argv, config& cfg, std::string& error);
// The usage text listing every option.
std::string usage();

}  // namespace devcloud
