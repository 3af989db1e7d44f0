// kel-maes: the supervisor of the host's live video channels and its operator tools.
#include <cstdio>
#include <cstdlib>
#include <vanta/kel/maes/cli.hpp>
#include <vanta/kel/maes/server.hpp>
#include <vanta/kel/process.hpp>

int main(int argc, char** argv) {
    vanta::kel::maes::limit_malloc_arenas();
    // A log reader or a store connection that went away fails that one write.
    vanta::kel::process::ignore_broken_pipes();
    int status = vanta::kel::maes::main(argc, argv);
    // Threads of the server may still run: end the process without unwinding into them.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}
