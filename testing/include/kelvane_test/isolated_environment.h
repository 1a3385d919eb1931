// Every unit-test program that links kelvane_test_support runs its tests in a
// private tree of folders: before the first test, HOME, XDG_DATA_HOME,
// XDG_CONFIG_HOME, XDG_CACHE_HOME, XDG_STATE_HOME, XDG_RUNTIME_DIR, TMPDIR and
// MZTKELVANE_MACHINE_DIR point into a fresh mkdtemp folder, and the
// XDG_*_DIR overrides of the user folders are dropped, so nothing a test
// does reaches the real user's or machine's folders. After the last test
// the tree is removed with everything in it. Listing the tests (as test
// discovery does) makes no tree.
//
// The tree below isolatedRoot():
//   home/ data/ config/ cache/ state/ runtime/ tmp/   private to the user (0700)
//   machine/                                          0755: other users read
//                                                     the machine's state
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace kelvane_test {

// Root of this test program's tree; empty while no test runs.
const std::string& isolatedRoot();

// Preparation that one test program adds to the tree, such as log settings
// or stand-ins that the code under test looks for: `setUp` runs once the
// tree is in place and the environment points into it, `tearDown` after the
// last test while the tree still exists. Set-ups run in the order added,
// tear-downs in reverse; hooks added while the tree exists are set up at
// once. Returns true, so that a namespace-scope constant can add them when
// the program starts.
bool addIsolationHooks(std::function<void(const std::string& root)> setUp,
                       std::function<void()> tearDown = {});

// A fresh empty folder in the tree, named after `label`.
std::string makeTempFolder(const std::string& label);

// Replaces the file's content and sets its permission bits to `mode`, so a
// test does not depend on the umask it runs under.
void writeFile(const std::string& path, const std::string& content, int mode = 0600);
// The whole file; empty when it cannot be read.
std::string readFile(const std::string& path);
// Every regular file below `folder`, concatenated (in no particular order).
std::string readAllFiles(const std::string& folder);
// True when something exists at `path`; a link counts itself, not its target.
bool pathExists(const std::string& path);

// Sets (or, with nullptr, unsets) a variable until the end of the scope.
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

} // namespace kelvane_test
