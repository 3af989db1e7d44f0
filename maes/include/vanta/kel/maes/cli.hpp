// The command line of kel-maes: four subcommands and their switches.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

namespace vanta::kel::maes {

struct Args;
using Handler = std::function<void(const Args&)>;

// The parsed command line: the chosen subcommand's fields and its handler.
struct Args {
    std::string command;  // server, checker, streams or reload_nimble
    bool single = false;
    bool verbose = false;
    bool vex = false;
    bool wep = false;
    std::optional<std::string> uri;
    bool incoming = false;
    bool outgoing = false;
    Handler func;

    bool operator==(const Args& o) const {
        return command == o.command && single == o.single && verbose == o.verbose && vex == o.vex &&
               wep == o.wep && uri == o.uri && incoming == o.incoming && outgoing == o.outgoing;
    }
};

struct Handlers {
    Handler server;
    Handler checker;
    Handler streams;
    Handler reload_nimble;
};

// The handlers of the program itself.
Handlers program_handlers();

// The parse's outcome: the record to dispatch, or the exit status when the parser has
// already answered (0 after printing help, 2 after a rejected command line, the usage
// and the error on `err`).
struct Parsed {
    std::optional<Args> args;
    int exit_status = 0;
};
Parsed parse_command_line(int argc, const char* const* argv, const Handlers& handlers,
                          std::ostream& out, std::ostream& err);

// The whole program: parse, dispatch, and the exit status (1 with the failure and its
// stack trace on standard error when a failure reaches the top).
int main(int argc, const char* const* argv, const Handlers& handlers = program_handlers());

}  // namespace vanta::kel::maes
