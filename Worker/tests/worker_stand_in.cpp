// Stand-ins for the programs the worker starts, stops and watches, chosen by
// the name this program runs under. Every mark is one line appended to the
// file named by WORKER_STAND_IN_MARKS.
//
//   MZTKelvaneMonitor   takes the monitor's single-instance lock (ending at
//                       once, like the monitor, when another holds it),
//                       receives on the monitor's channel with start, stop and
//                       restart functions (marks "start", "stop", "restart"),
//                       marks "monitor up" and runs until it is ended.
//   MZTKelvane          receives on the gateway's channel, marks "gateway up"
//                       and runs until it is ended.
//   any other name      marks "<name> <arguments>" and ends: an uninstaller.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "kelvane/kelvane_message.h"
#include "kelvane/log.h"
#include "kelvane/tools.h"

namespace {

void mark(const std::string& text) {
    const char* path = std::getenv("WORKER_STAND_IN_MARKS");
    if (path == nullptr)
        return;
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const std::string line = text + "\n";
    (void)!write(fd, line.data(), line.size());
    close(fd);
}

void markStart() {
    mark("start");
}
void markStop() {
    mark("stop");
}
void markRestart() {
    mark("restart");
}

[[noreturn]] void runForever() {
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(1));
}

int monitor() {
    (void)setLog("StandInMonitor");
    UserMutexHandle* single = tryUserMutex("MZTKelvaneMonitor.exe", 2000);
    if (single == nullptr) {
        mark("monitor second");
        return 0;
    }
    registerStartFunction(markStart);
    registerStopFunction(markStop);
    registerRestartFunction(markRestart);
    if (!startIPCReceiver("MZTKelvaneMonitor.exe"))
        return 2;
    mark("monitor up");
    runForever();
}

int gateway() {
    (void)setLog("StandInGateway");
    if (!startIPCReceiver(kKelvaneServiceChannel))
        return 2;
    mark("gateway up");
    runForever();
}

} // namespace

int main(int argc, char** argv) {
    const char* slash = std::strrchr(argv[0], '/');
    const std::string name = slash != nullptr ? slash + 1 : argv[0];
    if (name == "MZTKelvaneMonitor")
        return monitor();
    if (name == "MZTKelvane")
        return gateway();
    std::string text = name;
    for (int i = 1; i < argc; ++i)
        text += std::string(" ") + argv[i];
    mark(text);
    return 0;
}
