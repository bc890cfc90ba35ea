// Declarations of the strings area (Linux).
#pragma once

#include "platform/decl/types.h"
