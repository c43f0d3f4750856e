/*
 * Turns the process arguments into a VisorArgs record, or into an exit status with the texts to
 * print, using CLI11. parse_args builds a top-level app that takes --skip-download, two run
 * subcommands that get the same node options, and a "help" subcommand. Parse errors, --help and
 * --version come back as ParseOutcome texts instead of ending the process. parse_args_or_exit is
 * the only place that prints those texts and exits. The replica style stays a string while
 * parsing, is checked against k_styles, and becomes a ReplicaCmdsStyle only afterwards.
 */
#include "args.hpp"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include <CLI/CLI.hpp>

#include "failure.hpp"

namespace net_utils {

namespace {
constexpr std::string_view k_name = "zentrovault-visor";
constexpr std::string_view k_sub_version = "0.1.0";

struct StyleText {
    ReplicaCmdsStyle style;
    std::string_view text;
};
// The one table behind both directions: parse_style maps text to a value and to_text maps a value
// back to text.
constexpr StyleText k_styles[] = {
    {ReplicaCmdsStyle::Actions, "actions"},
    {ReplicaCmdsStyle::ActionsAndResponses, "actions-and-responses"},
    {ReplicaCmdsStyle::RecentActions, "recent-actions"},
};

// Linear search over k_styles. An unknown text gives nothing, and the option's validator turns
// that into a parse error.
std::optional<ReplicaCmdsStyle> parse_style(std::string_view text) {
    for (const auto& s : k_styles)
        if (s.text == text) return s.style;
    return std::nullopt;
}

// Holds the storage each subcommand's options are bound to. CLI11 writes into it during parse, so
// it must outlive app.parse.
struct SubOptions {
    CLI::App* app = nullptr;
    NodeRunFlags flags;
    std::string style = "actions";
};

void add_node_options(SubOptions& sub) {
    // Each subcommand answers -V with its own name and k_sub_version, not with the build string
    // the top-level app shows.
    sub.app->set_version_flag("-V,--version",
                              fmt::format("{} {}", sub.app->get_name(), k_sub_version));
    // Flags take no value: "--write-trades=false" is an error, not a way to unset it.
    sub.app->add_flag("--write-trades", sub.flags.write_trades)->disable_flag_override();
    sub.app->add_flag("--write-order-statuses", sub.flags.write_order_statuses)
        ->disable_flag_override();
    sub.app->add_flag("--serve-eth-rpc", sub.flags.serve_eth_rpc)->disable_flag_override();
    sub.app->add_option("--replica-cmds-style", sub.style)
        ->check(CLI::Validator(
            [](std::string& text) {
                // CLI11 treats an empty string from a validator as a pass and any other string as
                // the error text. The second argument is the description shown in help.
                return parse_style(text) ? std::string()
                                         : std::string("Matching variant not found");
            },
            "actions|actions-and-responses|recent-actions"));
}

// Takes the first "Usage:" line of the app's help. For a subcommand, the top-level name is passed
// to help so the line shows the full command. If no such line is found, it falls back to "Usage: "
// plus the app's name.
std::string usage_line(const CLI::App& app, const CLI::App& top) {
    std::istringstream help(&app == &top ? app.help() : app.help(top.get_name()));
    for (std::string line; std::getline(help, line);)
        if (line.starts_with("Usage:")) return line;
    return "Usage: " + app.get_name();
}
}  // namespace

std::string_view to_text(ReplicaCmdsStyle style) {
    for (const auto& s : k_styles)
        if (s.style == style) return s.text;
    // Reached only for a value missing from k_styles.
    return "actions";
}

const NodeRunFlags& flags_of(const NodeCommand& command) {
    // Both alternatives have a flags member, so the one generic lambda serves each.
    return std::visit([](const auto& c) -> const NodeRunFlags& { return c.flags; }, command);
}

ParseOutcome parse_args(const std::vector<std::string>& argv) {
    // Usage lines show the file name the program was invoked under.
    std::string invoked(k_name);
    if (!argv.empty() && !argv.front().empty())
        invoked = argv.front().substr(argv.front().rfind('/') + 1);
    CLI::App app(fmt::format("{} {}\nZentrovault visor", k_name, base::build_string()), invoked);
    app.set_version_flag("-V,--version", fmt::format("{} {}", k_name, base::build_string()));
    // Allows zero or one subcommand. Having none is not a parse error; it is handled after parsing
    // by printing help and returning status 1.
    app.require_subcommand(0, 1);
    bool skip_download = false;
    app.add_flag("--skip-download", skip_download)->disable_flag_override();

    SubOptions non_validator{app.add_subcommand("run-non-validator"), {}, "actions"};
    SubOptions validator{app.add_subcommand("run-validator"), {}, "actions"};
    add_node_options(non_validator);
    add_node_options(validator);
    CLI::App* help = app.add_subcommand("help");
    std::string help_topic;
    help->add_option("subcommand", help_topic);

    // Drops argv[0]. For an empty argv, both iterators are end, so rest is empty.
    std::vector<std::string> rest(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
    // CLI11's vector overload of parse expects the arguments in reverse order.
    std::reverse(rest.begin(), rest.end());
    ParseOutcome outcome{0, {}, {}};
    try {
        app.parse(rest);
    } catch (const CLI::ParseError& e) {
        std::ostringstream out, err;
        // CLI11 reports --help and --version as a ParseError with the success code. app.exit
        // writes the requested text into out, and the status is 0.
        if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
            app.exit(e, out, err);
            outcome.out = out.str();
            outcome.result = 0;
        } else {
            const CLI::App* failed = &app;
            // get_subcommands lists the subcommands that were parsed. Because at most one is
            // allowed, the usage line comes from the subcommand that was reached, or from the
            // top-level app.
            for (const auto* sub : app.get_subcommands()) failed = sub;
            outcome.err = fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n",
                                      e.what(), usage_line(*failed, app));
            outcome.result = 1;
        }
        return outcome;
    }

    if (help->parsed()) {
        // The parsed "help" subcommand would otherwise be the one whose help and usage are shown.
        app.clear();
        const CLI::App* topic = &app;
        // A bare "help" shows the top-level help.
        if (!help_topic.empty()) {
            if (help_topic == "run-non-validator")
                topic = non_validator.app;
            else if (help_topic == "run-validator")
                topic = validator.app;
            else {
                // The {:?} format shows the unknown topic quoted and escaped.
                outcome.err = fmt::format("error: unrecognized subcommand {:?}\n\n{}\n", help_topic,
                                          usage_line(app, app));
                outcome.result = 1;
                return outcome;
            }
        }
        // A subcommand's help is given the top-level name so its usage line shows the full
        // command.
        outcome.out = topic == &app ? app.help() : topic->help(app.get_name());
        outcome.result = 0;
        return outcome;
    }
    const SubOptions* chosen = non_validator.app->parsed() ? &non_validator
                               : validator.app->parsed()   ? &validator
                                                           : nullptr;
    // Only top-level flags were given (or nothing at all): the full help goes to stderr with
    // status 1.
    if (chosen == nullptr) {
        outcome.err = app.help();
        outcome.result = 1;
        return outcome;
    }
    NodeRunFlags flags = chosen->flags;
    // Dereferencing cannot fail: the validator has already refused any text parse_style rejects,
    // and the default "actions" is in the table.
    flags.replica_cmds_style = *parse_style(chosen->style);
    VisorArgs args{skip_download, RunNonValidator{flags}};
    // The command starts as RunNonValidator and is replaced only when run-validator was the
    // subcommand parsed.
    if (chosen == &validator) args.command = RunValidator{flags};
    outcome.result = args;
    return outcome;
}

VisorArgs parse_args_or_exit(int argc, char** argv) {
    ParseOutcome outcome = parse_args(std::vector<std::string>(argv, argv + argc));
    if (auto* args = std::get_if<VisorArgs>(&outcome.result)) return *args;
    // Each stream is flushed first because std::_Exit does not flush the standard streams.
    std::cout << outcome.out << std::flush;
    std::cerr << outcome.err << std::flush;
    // The runtime's threads are up by now: end without running static destructors under them.
    std::_Exit(std::get<int>(outcome.result));
}

}  // namespace net_utils
