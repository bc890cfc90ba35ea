// Declarations of the files area (Linux).
#pragma once

#include "platform/decl/types.h"
