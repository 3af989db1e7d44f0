// kel-maes: the supervisor of the host's live video channels and its operator tools.
#include <cstdio>
#include <cstdlib>
#include <vanta/kel/maes/cli.hpp>

int main(int argc, char** argv) {
    int status = vanta::kel::maes::main(argc, argv);
    // Threads of the server may still run: end the process without unwinding into them.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}
