#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <sys/stat.h>

#include "pixorafe/main/commands.hpp"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // Everything the client writes (library, replica, blobs, scratch files) is the user's own:
    // never readable by other accounts, whatever umask the caller's shell has.
    ::umask(077);
    const int status = pixorafe::main::main(argc, argv);
    // Detached workers (a long poll, a download) may still run: the process ends here without
    // running static destructors under them.
    std::fflush(nullptr);
    std::_Exit(status);
}
