// The adapter tests run with HOME, the XDG folders, TMPDIR and
// MZTKELVANE_MACHINE_DIR pointing into one private temporary tree, so that
// the component registration and the logs never touch the user's folders.
#pragma once

#include <string>
#include <vector>

namespace adapter_test {

const std::string& isolatedRoot();
// A fresh empty folder inside the isolated tree.
std::string makeTempFolder(const std::string& label);
void writeFile(const std::string& path, const std::string& content);
// Every file below `folder`, concatenated.
std::string readAllFiles(const std::string& folder);

} // namespace adapter_test
