#include <csignal>

#include "pixorafe/main/commands.hpp"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    return pixorafe::main::main(argc, argv);
}
