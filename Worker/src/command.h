// The worker's command line: which switch it names, the command lock that
// serialises the start, stop and reset switches of concurrent workers, and
// the dispatch to the switch's action.
#pragma once

#include <string>
#include <vector>

#include "worker_context.h"

namespace kelvane_worker {

struct Command {
    // The whole text after the program name: the arguments joined by spaces.
    std::string text;
    // The program's arguments after the switch, each whole (a path with
    // spaces is one argument).
    std::vector<std::string> arguments;
};

Command commandFromArguments(int argc, char** argv);

// Runs the command's action, under the command lock where the switch takes
// it, and returns the exit status (exit_status.h). Sets context.deleteSelf
// when the action ends with the worker's own deletion.
int runCommand(const Command& command, WorkerContext& context);

} // namespace kelvane_worker
