/*
 * Test helpers for reading log output: one loads a file's lines, the other asks the logging
 * library for today's dated file name.
 */
#include "log_files.h"

#include <ctime>
#include <fstream>

#include "kelvane/qolog.h"

namespace util_test {

std::vector<std::string> readLines(const std::string& path) {
    // A missing file yields an empty vector; binary mode keeps any trailing '\r'.
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

std::string todaysLogFile(const std::string& logPath, int rotationIndex) {
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char name[128];
    // tm_year counts from 1900 and tm_mon from zero, hence the offsets.
    QoLogChooseFileName(logPath.c_str(), rotationIndex, local.tm_year + 1900, local.tm_mon + 1,
                        local.tm_mday, name, sizeof name);
    return name;
}

} // namespace util_test
