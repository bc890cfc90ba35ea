// Declarations of the registry area (Linux).
#pragma once

#include "platform/decl/types.h"
