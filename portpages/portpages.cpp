// Entry points of the Ports property page provider. The pages themselves come with the
// page subsystem; until then no provider adds a page.
#include "platform/win32.h"

#include <prsht.h>
#include <setupapi.h>

namespace {
HINSTANCE module_instance;
}

extern "C" BOOL WINAPI LibMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) {
        module_instance = module;
        DisableThreadLibraryCalls(module);
    }
    return TRUE;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
    return LibMain(module, reason, reserved);
}

extern "C" BOOL WINAPI SerialPortPropPageProvider(PSP_PROPSHEETPAGE_REQUEST request,
                                                  LPFNADDPROPSHEETPAGE add_page, LPARAM param) {
    (void)request;
    (void)add_page;
    (void)param;
    return FALSE;
}

extern "C" BOOL WINAPI ParallelPortPropPageProvider(PSP_PROPSHEETPAGE_REQUEST request,
                                                    LPFNADDPROPSHEETPAGE add_page, LPARAM param) {
    (void)request;
    (void)add_page;
    (void)param;
    return FALSE;
}

extern "C" BOOL WINAPI MultiIOCardPropPageProvider(PSP_PROPSHEETPAGE_REQUEST request,
                                                   LPFNADDPROPSHEETPAGE add_page, LPARAM param) {
    (void)request;
    (void)add_page;
    (void)param;
    return FALSE;
}
