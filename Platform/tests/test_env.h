// Every test runs in a private tree of folders: the environment variables
// that lead the platform layer to the user's folders point into it.
#pragma once

#include <optional>
#include <string>

namespace platform_test {

// Root of this process's private tree (holds home, data, config, runtime,
// tmp and machine).
const std::string& testRoot();

// A new empty folder below the private tree.
std::string makeTempDir(const std::string& label);

void writeFile(const std::string& path, const std::string& content, int mode = 0600);
std::string readFile(const std::string& path);
// Permission bits of a path (not following a symlink); -1 when absent.
int modeOf(const std::string& path);
void removeTree(const std::string& path);

// Sets or unsets a variable for a scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

} // namespace platform_test
