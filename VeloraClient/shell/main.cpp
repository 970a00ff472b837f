/*
 * Forwards the process's arguments to the client's main function and returns its exit code.
 */
#include "VeloraClient/shell/VeloraClientMain.h"

int main(int argc, char** argv) {
    return velora::VeloraClientMain::main(argc, argv);
}
