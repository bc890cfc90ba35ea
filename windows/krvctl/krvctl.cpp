// krvctl: the control interface of the virtual card on Windows, with the commands of
// `cardsim ctl`, on the cards of the stand-in driver krvioctl.sys.
#include "windows/krvctl/driver_control.h"
#include "sim/daemon/ctl_commands.h"

int main(int argc, char** argv) {
    const std::string usage = std::string("usage: krvctl COMMAND ARGS\n") + sim::kCtlCommands;
    if (argc < 2 || std::strcmp(argv[1], "help") == 0) {
        std::fputs(usage.c_str(), argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    std::string error;
    auto ctl = sim::DriverControl::attach(&error);
    if (ctl) {
        sim::CtlArgs args(argc - 1, argv + 1);
        error = sim::run_ctl_command(*ctl, argv[1], args, usage);
    }
    if (!error.empty()) {
        std::fprintf(stderr, "krvctl: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
