/*
 * Runs one control command on the cards of a machine root and turns its outcome into an exit code:
 * 0 when done, 1 on an error, 2 when no command was given. A leading --root is consumed first,
 * help is answered without attaching, and run_ctl_command does the rest.
 */
#include "sim/daemon/ctl.h"

#include "sim/control/control.h"
#include "sim/daemon/ctl_commands.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace sim {
namespace {

const std::string kUsage =
    std::string("usage: cardsim ctl [--root DIR] COMMAND ARGS\n") + kCtlCommands;

} // namespace

int ctl_main(int argc, char** argv) {
    std::string root;
    if (argc >= 2 && std::strcmp(argv[0], "--root") == 0) {
        root = argv[1];
        argc -= 2, argv += 2;
        // Opening a port goes through the machine's DOS device names and registry.
        std::error_code ec;
        // The last argument lets --root win over a WINSIM_ROOT already in the environment; setenv
        // copies the text, so the temporary path may go.
        setenv("WINSIM_ROOT", std::filesystem::absolute(root, ec).c_str(), 1);
    }
    if (argc < 1 || std::strcmp(argv[0], "help") == 0) {
        std::fputs(kUsage.c_str(), argc < 1 ? stderr : stdout);
        return argc < 1 ? 2 : 0;
    }
    std::string error;
    auto ctl = Control::attach(root, &error);
    if (!ctl) {
        std::fprintf(stderr, "cardsim ctl: %s\n", error.c_str());
        return 1;
    }
    CtlArgs args(argc, argv);
    error = run_ctl_command(*ctl, argv[0], args, kUsage);
    if (!error.empty()) {
        std::fprintf(stderr, "cardsim ctl: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

} // namespace sim
