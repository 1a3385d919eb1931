// Helpers shared by the common runtime's tests. The whole test program runs
// with HOME, the XDG folders, TMPDIR and MZTKELVANE_MACHINE_DIR pointing into
// one private temporary tree (see test_environment.cpp).
#pragma once

#include <string>
#include <vector>

namespace kelvane_test {

// Root of the temporary tree of this test program.
const std::string& isolatedRoot();

// A fresh empty folder inside the isolated tree.
std::string makeTempFolder(const std::string& label);

void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);
std::vector<std::string> readLines(const std::string& path);
bool fileExists(const std::string& path);

// Today's dated log file name for `logPath` at `rotationIndex`.
std::string todaysLogFile(const std::string& logPath, int rotationIndex);

} // namespace kelvane_test
