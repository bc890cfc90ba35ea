// devmgr: the Device Manager stand-in at a terminal.
#include "tools/devmgr/devmgr.h"

#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

const char kUsage[] =
    "usage: devmgr list\n"
    "       devmgr show INSTANCE_ID\n"
    "       devmgr run INSTANCE_ID SCRIPT   (SCRIPT - reads the steps from stdin)\n"
    "       devmgr --help\n"
    "The machine root is WINSIM_ROOT; page libraries are found beside devmgr or in\n"
    "WINSIM_LIBRARY_PATH. Exit codes: 0 done, 1 a step failed, 2 a wrong command line or\n"
    "script, or no sheet to open.\n";

} // namespace

int main(int argc, char** argv) {
    std::string verb = argc > 1 ? argv[1] : "";
    if ((verb == "--help" || verb == "-h") && argc == 2) {
        std::cout << kUsage;
        return 0;
    }
    if (verb == "list" && argc == 2)
        return devmgr::list(std::cout);
    if (verb == "show" && argc == 3)
        return devmgr::show(argv[2], std::cout);
    if (verb == "run" && argc == 4) {
        std::vector<std::string> lines;
        std::string name = argv[3];
        std::ifstream file;
        std::istream* in = &std::cin;
        if (name != "-") {
            file.open(name);
            if (!file) {
                std::cerr << "devmgr: cannot read " << name << "\n";
                return 2;
            }
            in = &file;
        }
        for (std::string line; std::getline(*in, line);)
            lines.push_back(line);
        return devmgr::run(argv[2], lines, std::cout);
    }
    std::cerr << kUsage;
    return 2;
}
