// The access a pipe's security descriptor grants, as the machine root can honour it: the
// rights of an ordinary local user (any user but the pipe's owner and root) and of the
// owner. Root has full control whatever the descriptor says, as administrators and the
// system account have on the pipes the system creates. Internal.
#pragma once

#include "platform/win32.h"

#include <cstdint>

namespace winsim {

// Specific rights of a pipe (the file rights), to which generic rights map.
constexpr uint32_t kPipeReadData = 0x0001;  // FILE_READ_DATA
constexpr uint32_t kPipeWriteData = 0x0002; // FILE_WRITE_DATA
constexpr uint32_t kPipeAllAccess = 0x001F01FF;

struct PipeAccess {
    uint32_t others = 0; // rights of any local user
    uint32_t owner = 0;  // rights of the creating user
};

// Without a descriptor (or with one that has no access list): full control for the owner,
// read access for everyone else, as Windows's default for a pipe.
PipeAccess default_pipe_access();

// The access of a descriptor made by ConvertStringSecurityDescriptorToSecurityDescriptorW;
// false (ERROR_INVALID_PARAMETER) for anything else.
bool pipe_access_of(const void* descriptor, PipeAccess* out);

// The access an SDDL string grants; false with ERROR_INVALID_PARAMETER for anything
// outside the subset understood here (only "D:" with allow and deny entries of well-known
// accounts), so that no part of an access list is silently dropped.
bool parse_sddl(const char16_t* sddl, PipeAccess* out);

} // namespace winsim
