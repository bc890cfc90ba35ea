// The machine root: the folder that holds everything a Windows machine keeps between
// processes (registry, drives, device names, pipes, shared segments). Internal.
#pragma once

#include <string>

namespace winsim {

// WINSIM_ROOT, or a folder in the user's runtime directory; created when missing.
// Read on every call, so a test can point a process at a fresh root before its first call.
std::string machine_root();

// A path inside the machine root ("registry.reg", "pipes/..."), its parent folders created.
std::string root_path(const std::string& relative);

} // namespace winsim
