// The other process of the message tests. Every mark it leaves is one line
// appended to the file named by MESSAGE_PEER_MARKS.
//
//   message_peer receive <channel> <log name> [--final]
//       registers start, stop and restart functions (marks "start", "stop",
//       "restart"), with --final a final function (mark "final"), starts the
//       receivers of <channel>, marks "ready" and waits to be ended.
//   message_peer session <event number> <log name> [--final] [--sleep=0|1]
//       registers what is asked, passes the session event and, when that
//       returns, marks "after <sleep flag: 0, 1 or ->" and exits with code 3.
//   message_peer hash
//       prints the hash of a fixed record (exit code 1 when there is none).
//   MZTKelvaneWorker <args>   (this program under the worker's name)
//       marks "worker <args>".
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "kelvane/kelvane_message.h"
#include "kelvane/log.h"

namespace {

std::atomic<bool> gSleepFlag{false};

void mark(const std::string& text) {
    const char* path = std::getenv("MESSAGE_PEER_MARKS");
    if (path == nullptr)
        return;
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    std::string line = text + "\n";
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
// A program's final function ends the program: here it lets the main
// thread return.
std::atomic<bool> gEnding{false};
void markFinal() {
    mark("final");
    gEnding.store(true);
}

bool hasFlag(int argc, char** argv, const char* flag) {
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], flag) == 0)
            return true;
    }
    return false;
}

int receive(const char* channel) {
    registerStartFunction(markStart);
    registerStopFunction(markStop);
    registerRestartFunction(markRestart);
    if (!startIPCReceiver(channel))
        return 2;
    mark("ready");
    while (!gEnding.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stopIPCReceiver();
    return 0;
}

int session(int event, int argc, char** argv) {
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--sleep=", 8) == 0) {
            gSleepFlag.store(argv[i][8] == '1');
            registerSleepFlag(&gSleepFlag);
        }
    }
    kelvaneSessionEvent(static_cast<KelvaneSessionEvent>(event));
    bool registered = hasFlag(argc, argv, "--sleep=0") || hasFlag(argc, argv, "--sleep=1");
    mark(std::string("after ") + (registered ? (gSleepFlag.load() ? "1" : "0") : "-"));
    return 3;
}

int printHash() {
    KelvaneMessage* record = newKelvaneMessage("KelvaneWorker", "PeerChannel",
                                               KelvaneInstruction_Start, "", 0x1a2b3c4dULL);
    if (record == nullptr)
        return 1;
    std::printf("%s\n", record->hashValue);
    freeKelvaneMessage(record);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const char* slash = std::strrchr(argv[0], '/');
    if (std::strcmp(slash != nullptr ? slash + 1 : argv[0], "MZTKelvaneWorker") == 0) {
        std::string text = "worker";
        for (int i = 1; i < argc; ++i)
            text += std::string(" ") + argv[i];
        mark(text);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "hash") == 0)
        return printHash();
    if (argc < 4)
        return 64;
    (void)setLog(argv[3]);
    if (hasFlag(argc, argv, "--final"))
        registerFinalFunction(markFinal);
    if (std::strcmp(argv[1], "receive") == 0)
        return receive(argv[2]);
    if (std::strcmp(argv[1], "session") == 0)
        return session(std::atoi(argv[2]), argc, argv);
    return 64;
}
