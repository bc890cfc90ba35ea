// cardctl: the card's command line. Lists the cards, reads and sets digital lines, watches
// input edges, dumps, sends and replays CAN frames, sets bit rate and termination, reads
// and changes COM ports, updates the firmware and tells the service's state; --json on
// every read. The verbs are in verbs_*.cpp; this file reads the command line and turns
// its outcome into an exit code.
#include "tools/cardctl/errors.h"
#include "tools/cardctl/verbs.h"

#include <cstdio>
#include <iostream>

namespace cardctl {

namespace {

const char kUsage[] =
    "usage: cardctl [--json] VERB ...\n"
    "  cards                          the cards, their channels and numbers\n"
    "  status                         the service's state and versions\n"
    "  dio get LINE...                a line's state (DI1, DO2, DIO3) or a bank's (1/5/0)\n"
    "  dio set LINE VALUE             set an output line (0/1) or bank (a mask)\n"
    "  dio watch [LINE...]            print input edges as they come\n"
    "  can dump [CAN...]              print received CAN frames\n"
    "  can send CAN ID#DATA           send one frame\n"
    "  can series CAN ID#DATA         send a timed series of frames\n"
    "  can replay FILE                send again the frames of a can dump -L log\n"
    "  can bitrate CAN [RATE]         read or set the bit rate\n"
    "  can termination CAN [on|off]   read or set the bus termination\n"
    "  com get COMn                   a port's settings\n"
    "  com set COMn OPTIONS           change a port's settings\n"
    "  com rename COMn COMm           give a port another number\n"
    "  firmware update FILE           program a firmware file into the card\n"
    "VERB --help tells more. The machine root is WINSIM_ROOT's folder.\n"
    "Numbers are decimal (DO10, 1/5/0, --card 2); values may be hex written 0x... .\n"
    "Exit codes: 0 done, 2 wrong command line (also setting an input, or a value wider\n"
    "than its bank), 3 service not running or not reachable, 4 refused by the service or\n"
    "its driver unreachable, 5 no reply, 6 no such card, line, bank, controller or port\n"
    "among those `cardctl cards` lists, 7 file not readable, 8 accepted but not applied.\n";

// --help prints the verb's own text; a family's --help the texts of its verbs.
class Help : public CLI::Formatter {
  public:
    std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
        if (!app->get_parent())
            return kUsage;
        if (!app->get_description().empty())
            return app->get_description();
        std::string all;
        for (const CLI::App* verb : app->get_subcommands({}))
            all += verb->get_description();
        return all;
    }
};

int run(int argc, char** argv) {
    CLI::App app("cardctl", "cardctl");
    app.formatter(std::make_shared<Help>());
    // Subcommands take these from the app: --json after the verb reaches the app.
    app.fallthrough();
    Verbs verbs;
    app.add_flag("--json", verbs.json);
    app.require_subcommand(1);
    CLI::App* help = app.add_subcommand("help");
    add_info_verbs(app, verbs);
    for (const char* family : {"dio", "can", "com", "firmware"}) {
        CLI::App* f = app.add_subcommand(family);
        f->require_subcommand(1);
        if (std::string(family) == "dio")
            add_dio_verbs(*f, verbs);
        else if (std::string(family) == "can") {
            add_can_frame_verbs(*f, verbs);
            add_can_setting_verbs(*f, verbs);
        } else if (std::string(family) == "com")
            add_com_verbs(*f, verbs);
        else
            add_firmware_verbs(*f, verbs);
    }
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return EXIT_USAGE;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return EXIT_OK;
    } catch (const CLI::ParseError& e) {
        // The deepest family or verb the line reached names the help to read.
        std::string where;
        const CLI::App* deepest = &app;
        for (std::vector<CLI::App*> chosen = app.get_subcommands(); !chosen.empty();
             chosen = deepest->get_subcommands()) {
            deepest = chosen[0];
            where += " " + deepest->get_name();
        }
        std::vector<std::string> left = app.remaining(true);
        std::string why = e.what();
        if (!deepest->get_subcommands({}).empty() && !left.empty())
            why = "unknown" + where + " verb " + left[0];
        throw Failure(EXIT_USAGE, why + "; see cardctl" + where + " --help");
    }
    if (help->parsed()) {
        std::fputs(kUsage, stdout);
        return EXIT_OK;
    }
    for (const auto& [verb, action] : verbs.runs)
        if (verb->parsed())
            return action();
    throw Failure(EXIT_USAGE, "no verb; see cardctl --help");
}

} // namespace

CLI::App* Verbs::add(CLI::App& parent, const std::string& name, const std::string& help,
                     std::function<int()> run) {
    CLI::App* verb = parent.add_subcommand(name, help);
    runs.emplace_back(verb, std::move(run));
    return verb;
}

} // namespace cardctl

int main(int argc, char** argv) {
    try {
        return cardctl::run(argc, argv);
    } catch (const cardctl::Failure& f) {
        // Verbs report their failures by throwing, so the message and the exit code are produced
        // in this one place.
        std::fprintf(stderr, "cardctl: %s\n", f.what());
        return f.code;
    }
}
