// The one header every source of the system includes for the Win32 API.
// On Windows it brings in the SDK headers; on Linux our own declarations, whose
// calls the platform library implements.
#pragma once

#ifdef _WIN32
#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif
#include <windows.h>
#include <tchar.h>
#include <stdio.h>
#include <share.h>
#else
#include "platform/decl/types.h"
#include "platform/decl/winerror.h"
#include "platform/decl/core.h"
#include "platform/decl/strings.h"
#include "platform/decl/files.h"
#include "platform/decl/process.h"
#include "platform/decl/registry.h"
#endif
