// Captures what a piece of code writes to standard output, byte for byte.
#pragma once

#include <functional>
#include <string>

namespace wytest {

// Runs f with file descriptor 1 redirected to a temporary file and returns
// everything written to it, through stdio or not.
std::string capture_stdout(const std::function<void()> &f);

}  // namespace wytest
