#include "service_main.h"

int main(int argc, char** argv) { return kelvane::serviceMain(argc > 1 ? argv[1] : ""); }
