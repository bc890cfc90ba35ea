/*
 * Picks the root folder from the environment, falling back to the user id, and joins paths onto
 * that choice.
 */
#include "platform/src/core/machine_root.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace winsim {

std::string machine_root() {
    std::string root;
    if (const char* env = std::getenv("WINSIM_ROOT"); env && *env)
        root = env;
    else if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run)
        root = std::string(run) + "/winsim";
    else
        root = "/tmp/winsim-" + std::to_string(getuid());
    // With ec a failed creation does not throw; the path is returned all the same.
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    return root;
}

std::string root_path(const std::string& relative) {
    // The argument must be relative: an absolute one would replace the root in this join.
    std::filesystem::path p = std::filesystem::path(machine_root()) / relative;
    std::error_code ec;
    std::filesystem::create_directories(p.parent_path(), ec);
    return p.string();
}

} // namespace winsim
