// Plain files: the open shared by CreateFileW and the C runtime's _fsopen. Internal.
#pragma once

#include "platform/win32.h"

#include <string>

namespace winsim {

struct HostOpen {
    unsigned rights = 0;     // kRightRead/Write/Delete used by the open
    unsigned share = 0;      // FILE_SHARE_* granted to others
    DWORD disposition = 0;   // CREATE_NEW ... TRUNCATE_EXISTING
    bool append = false;     // every write goes to the end
    bool query_only = false; // no data access: the file need not be readable
};

// Opens host as a Windows open would: the disposition's errors, the share modes of the
// machine, truncation after the share check. Returns the fd (close-on-exec) or -1 with
// the Win32 error in *error; *existed tells whether the file was there before.
int open_host_file(const std::string& host, const HostOpen& how, bool* existed, DWORD* error);

} // namespace winsim
