// The nimbra command line: dispatch of the command words and their output.
#pragma once

#include <string>
#include <vector>

#include "fault/fault.h"

namespace nimbra::cli {

// Runs the command line (without the program name). Errors are reported by main.
Result<void> run(const std::vector<std::string>& args);

// Runs the process: dispatch, failure line on standard error, exit code 0, 1 or 75.
int main(int argc, char** argv);

}  // namespace nimbra::cli
