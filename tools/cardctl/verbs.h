// The verbs of cardctl, a family to a file: each family adds its verbs, their options and
// their help to the command line, and what each runs once the line is parsed.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace cardctl {

struct Verbs {
    bool json = false; // --json, before or after the verb

    // The verb `name` under `parent`; `help` is what its --help prints, `run` what it does
    // (it returns the exit code or throws a Failure).
    CLI::App* add(CLI::App& parent, const std::string& name, const std::string& help,
                  std::function<int()> run);
    std::vector<std::pair<CLI::App*, std::function<int()>>> runs;
};

void add_info_verbs(CLI::App& app, Verbs& verbs);          // cards, status
void add_dio_verbs(CLI::App& dio, Verbs& verbs);           // get, set, watch
void add_can_frame_verbs(CLI::App& can, Verbs& verbs);     // dump, send, series, replay
void add_can_setting_verbs(CLI::App& can, Verbs& verbs);   // bitrate, termination
void add_com_verbs(CLI::App& com, Verbs& verbs);           // get, set, rename
void add_firmware_verbs(CLI::App& firmware, Verbs& verbs); // update

} // namespace cardctl
