#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "pixorafe/main/commands.hpp"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const int status = pixorafe::main::main(argc, argv);
    // Detached workers (a long poll, a download) may still run: the process ends here without
    // running static destructors under them.
    std::fflush(nullptr);
    std::_Exit(status);
}
