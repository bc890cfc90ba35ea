// Declarations of the process area (Linux).
#pragma once

#include "platform/decl/types.h"

// Programs start in wmain (_tmain) with UTF-16 arguments; the platform_entry library
// supplies main().
#define _tmain wmain
int wmain(int argc, WCHAR** argv);
