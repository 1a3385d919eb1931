// kelvane_regset: writes one string value into the registry of the
// environment it runs in, for the integration tests that must put the
// machine's origin allow-list into their private machine folder.
//   kelvane_regset machine|user <key> <name> <text>
// Exit code 0 on success, 1 when the write failed, 2 on wrong usage.
#include <cstdio>
#include <cstring>

#include "platform/registry.h"

int main(int argc, char** argv) {
    using namespace qo::platform;
    if (argc != 5 || (std::strcmp(argv[1], "machine") != 0 && std::strcmp(argv[1], "user") != 0)) {
        std::fprintf(stderr, "usage: kelvane_regset machine|user <key> <name> <text>\n");
        return 2;
    }
    const Hive hive = std::strcmp(argv[1], "machine") == 0 ? Hive::LocalMachine : Hive::CurrentUser;
    if (regSetValue(hive, argv[2], argv[3], RegValue::string(argv[4])) != RegStatus::Ok) {
        std::fprintf(stderr, "kelvane_regset: cannot write %s\n", regHivePath(hive).c_str());
        return 1;
    }
    return 0;
}
