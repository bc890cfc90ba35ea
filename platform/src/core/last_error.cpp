/*
 * Stores the last error separately for each thread, so threads never overwrite each other's.
 */
#include "platform/win32.h"

namespace {
// A new thread starts at ERROR_SUCCESS, not its creator's code.
thread_local DWORD last_error = ERROR_SUCCESS;
}

DWORD GetLastError(void) { return last_error; }
void SetLastError(DWORD code) { last_error = code; }
