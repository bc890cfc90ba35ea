// The service's log in its program folder, for tests that run the service's code in the
// test process: each test starts it afresh, because on Windows the machine (and so the log
// of every earlier test) outlives the test.
#pragma once

#include "cardsvc/card/log.h"
#include "support.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace svctest {

inline constexpr char kProgramFolder[] = "C:\\Program Files (x86)\\KARVO\\IoExpansionCard";

// Makes the program folder, removes any log left in it and enables logging.
inline void fresh_log() {
    std::filesystem::create_directories(testsupport::host_path(kProgramFolder));
    std::filesystem::remove(testsupport::host_path(default_log_path));
    init_log();
}

// The log's bytes as written (its lines end in CR LF).
inline std::string log_text() {
    std::ifstream in(testsupport::host_path(default_log_path), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace svctest
