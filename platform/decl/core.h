// Kernel objects, threads, synchronisation and errors (Linux declarations).
#pragma once

#include "platform/decl/types.h"

DWORD GetLastError(void);
void SetLastError(DWORD code);
