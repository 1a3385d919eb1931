// Reading what the logging facility wrote, for the common runtime's tests.
#pragma once

#include <string>
#include <vector>

namespace util_test {

std::vector<std::string> readLines(const std::string& path);

// Today's dated log file name for `logPath` at `rotationIndex`.
std::string todaysLogFile(const std::string& logPath, int rotationIndex);

} // namespace util_test
