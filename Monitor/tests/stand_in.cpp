// Stands in for the gateway ("MZTKelvane") and the worker
// ("MZTKelvaneWorker") in the monitor's tests: copies of this program carry
// those names. Each start appends "<name> <arguments>" to the file named by
// KELVANE_STAND_IN_RECORD. The gateway stand-in then ends at once with code 1
// (a gateway that keeps crashing), or, while the file named by
// KELVANE_STAND_IN_STAY exists, runs until it is ended.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <thread>

int main(int argc, char** argv) {
    const char* slash = std::strrchr(argv[0], '/');
    const std::string name = slash != nullptr ? slash + 1 : argv[0];
    std::string line = name;
    for (int i = 1; i < argc; ++i)
        line += std::string(" ") + argv[i];
    if (const char* record = std::getenv("KELVANE_STAND_IN_RECORD")) {
        if (FILE* file = std::fopen(record, "a")) {
            std::fprintf(file, "%s\n", line.c_str());
            std::fclose(file);
        }
    }
    if (name != "MZTKelvane")
        return 0;
    const char* stay = std::getenv("KELVANE_STAND_IN_STAY");
    struct stat info {};
    if (stay == nullptr || stat(stay, &info) != 0)
        return 1;
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(1));
}
