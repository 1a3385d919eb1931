/*
 * Hands the arguments, minus the program name, to runSitesCommand.
 */
#include <iostream>

#include "sites_command.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return kelvane_sites::runSitesCommand(args, std::cout, std::cerr);
}
