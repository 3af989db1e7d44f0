#include <CLI/CLI.hpp>
#include <iostream>
#include <sstream>
#include <string_view>
#include <vanta/kel/log.hpp>
#include <vanta/kel/maes/cli.hpp>
#include <vanta/kel/maes/commands.hpp>

namespace vanta::kel::maes {

namespace {

constexpr const char* USAGE = "usage: kel-maes [-h] {server,checker,streams,reload_nimble} ...";

// The message quotes the words it rejects, which may hold escape sequences or line breaks:
// it is shown as log lines show text.
int reject(std::ostream& err, const std::string& message) {
    err << USAGE << "\n"
        << "kel-maes: error: " << log::shown_text(message) << "\n";
    err.flush();
    return 2;
}

// A word that the parser reads as an option: a dash and more, except a negative number.
bool looks_like_option(std::string_view word) {
    if (word.size() < 2 || word[0] != '-') return false;
    std::string_view rest = word.substr(1);
    auto digits = [](std::string_view s) {
        return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
    };
    auto point = rest.find('.');
    if (point == std::string_view::npos) return !digits(rest);
    return !((point == 0 || digits(rest.substr(0, point))) && digits(rest.substr(point + 1)));
}

// "--uri -i" is an option that lacks its value, not the value "-i": a word is taken as an
// option's value only when it does not look like an option itself. A value joined with
// "=" is taken as written. Answers the option that lacks its value, if any.
std::optional<std::string> option_without_value(const CLI::App& app, int argc,
                                                const char* const* argv) {
    std::vector<const CLI::Option*> taking_values;
    auto collect = [&](const CLI::App& a) {
        for (const CLI::Option* o : a.get_options())
            if (o->get_expected_min() > 0 && o->nonpositional()) taking_values.push_back(o);
    };
    collect(app);
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
        collect(*sub);
    for (int i = 1; i + 1 < argc; ++i) {
        std::string_view word = argv[i];
        if (word == "--") break;
        for (const CLI::Option* o : taking_values)
            if (o->check_name(argv[i]) && looks_like_option(argv[i + 1])) return argv[i];
    }
    return std::nullopt;
}

}  // namespace

Handlers program_handlers() {
    return Handlers{run_server, run_checker, [](const Args& a) { run_streams(a); }, reload_nimble};
}

Parsed parse_command_line(int argc, const char* const* argv, const Handlers& handlers,
                          std::ostream& out, std::ostream& err) {
    CLI::App app{"KOVAR Maestro", "kel-maes"};
    app.require_subcommand(0, 1);
    Args args;

    auto* server = app.add_subcommand("server", "");
    server->add_flag("-s,--single", args.single, "single mode, no checker threads");
    server->add_flag("-v,--verbose", args.verbose, "verbose");

    auto* checker = app.add_subcommand("checker", "");
    checker->add_flag("-v,--verbose", args.verbose, "verbose");
    checker->add_flag("--vex", args.vex, "VEX");
    checker->add_flag("--wep", args.wep, "WEP");

    auto* streams = app.add_subcommand("streams", "");
    std::string uri;
    auto* uri_opt = streams->add_option("--uri", uri, "URI");
    streams->add_flag("-i,--incoming", args.incoming, "incoming");
    streams->add_flag("-o,--outgoing", args.outgoing, "outgoing");

    auto* reload = app.add_subcommand("reload_nimble", "reload nimble configuration");

    if (auto option = option_without_value(app, argc, argv))
        return {std::nullopt, reject(err, "argument " + *option + ": expected one argument")};
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        out << app.help();
        out.flush();
        return {std::nullopt, 0};
    } catch (const CLI::CallForAllHelp&) {
        out << app.help("", CLI::AppFormatMode::All);
        out.flush();
        return {std::nullopt, 0};
    } catch (const CLI::ParseError& e) {
        return {std::nullopt, reject(err, e.what())};
    }
    // A help request inside a subcommand is raised by the subcommand's own parse.
    struct Sub {
        CLI::App* app;
        const char* name;
        const Handler* func;
    };
    for (const Sub& s :
         {Sub{server, "server", &handlers.server}, Sub{checker, "checker", &handlers.checker},
          Sub{streams, "streams", &handlers.streams},
          Sub{reload, "reload_nimble", &handlers.reload_nimble}}) {
        if (s.app->parsed()) {
            args.command = s.name;
            args.func = *s.func;
        }
    }
    if (args.command.empty()) return {std::nullopt, reject(err, "a subcommand is required")};
    if (uri_opt->count() > 0) args.uri = uri;
    return {std::move(args), 0};
}

int main(int argc, const char* const* argv, const Handlers& handlers) {
    Parsed parsed = parse_command_line(argc, argv, handlers, std::cout, std::cerr);
    if (!parsed.args) return parsed.exit_status;
    try {
        parsed.args->func(*parsed.args);
    } catch (const std::exception& e) {
        std::cout.flush();
        log::print_exception(e);
        return 1;
    } catch (...) {
        // Not an ordinary failure, yet the program still ends with its status, not in
        // std::terminate.
        std::cout.flush();
        std::cerr << "Traceback (exception): a failure that is not a std::exception\n";
        return 1;
    }
    std::cout.flush();
    return 0;
}

}  // namespace vanta::kel::maes
