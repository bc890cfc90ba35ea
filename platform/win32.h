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
#include <sddl.h>
#include <setupapi.h>
#include <commctrl.h>
#include <prsht.h>
#include <timeapi.h>
// The high-resolution timer flag of Windows 10 version 1803, which older SDK headers lack;
// a system before it refuses the flag.
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif
#if __has_include(<msports.h>)
#include <msports.h>
#else
#include "platform/decl/devices.h"
#endif
#include <tchar.h>
#include <errno.h>
#include <share.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#else
#include "platform/decl/types.h"
#include "platform/decl/winerror.h"
#include "platform/decl/core.h"
#include "platform/decl/strings.h"
#include "platform/decl/files.h"
#include "platform/decl/process.h"
#include "platform/decl/registry.h"
#include "platform/decl/pipes.h"
#include "platform/decl/services.h"
#include "platform/decl/devices.h"
#include "platform/decl/ui.h"
#endif
