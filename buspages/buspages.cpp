// Entry points of the I/O bus property sheet. The DIO and CAN pages come with the
// bus page subsystem; until then the sheet adds no page.
#include "platform/win32.h"

#include <prsht.h>
#include <setupapi.h>

namespace {
HINSTANCE module_instance;
}

extern "C" BOOL WINAPI LibMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) {
        module_instance = instance;
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    return LibMain(instance, reason, reserved);
}

extern "C" BOOL WINAPI BusPropSheet(PSP_PROPSHEETPAGE_REQUEST request,
                                    LPFNADDPROPSHEETPAGE add_page, LPARAM param) {
    (void)request;
    (void)add_page;
    (void)param;
    return FALSE;
}
