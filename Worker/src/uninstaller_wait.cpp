#include "uninstaller_wait.h"

#include <chrono>
#include <thread>

#include "kelvane/tools.h"

namespace kelvane_worker {

namespace {

// The names the installer's uninstaller runs under while it removes the
// installation (it runs as a copy, so that it can delete its own file).
constexpr const char* kUninstallerCopies[] = {"Au_.exe", "Un_A.exe"};
constexpr auto kCheckInterval = std::chrono::milliseconds(1000);

bool uninstallerRuns() {
    for (const char* name : kUninstallerCopies) {
        if (isProcessRunning(name))
            return true;
    }
    return false;
}

} // namespace

void waitWhileUninstallerRuns(int checks, const std::function<void()>& onFirstWait) {
    for (int check = 0; check < checks && uninstallerRuns(); ++check) {
        if (check == 0 && onFirstWait)
            onFirstWait();
        std::this_thread::sleep_for(kCheckInterval);
    }
}

} // namespace kelvane_worker
