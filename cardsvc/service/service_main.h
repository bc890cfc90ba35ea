// The service side of cardsvc: the routine the service manager runs, and its control
// handler.
#pragma once

#include "platform/win32.h"

VOID WINAPI service_main(DWORD argc, LPWSTR* argv);
VOID WINAPI service_ctrl_handler(DWORD control);

// The process entry after the log is initialised: the dispatcher, then the verb if any.
int cardsvc_entry(int argc, WCHAR** argv);
