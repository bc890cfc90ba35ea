// Entry points of the I/O bus property sheet: the library's entry, the provider the device
// installer calls for the bus device's advanced properties, and the pages' release.
#include "buspages/bus_sheet.h"
#include "buspages/ipc_client.h"
#include "buspages/resource.h"

namespace {

HINSTANCE module_instance;
WCHAR error_text[200];
WCHAR error_caption[30];
WCHAR bus_name[40];

void show_error_box() {
    MessageBoxW(nullptr, error_text, error_caption, MB_OK | MB_ICONERROR | MB_SYSTEMMODAL);
}

// The first release of a sheet's pages does not end what the other page still uses: the
// connection is closed and the page data freed with the sheet's last page.
UINT CALLBACK release_page(HWND window, UINT message, LPPROPSHEETPAGEW page) {
    (void)window;
    if (message != PSPCB_RELEASE || !page)
        return 1;
    auto* d = reinterpret_cast<bus_page_data*>(page->lParam);
    if (!d || --d->live_pages > 0)
        return 1;
    if (d->connected)
        close_service_pipes();
    LocalFree(d);
    return 0;
}

HPROPSHEETPAGE create_page(bus_page_data* d, int dialog_id, DLGPROC procedure) {
    PROPSHEETPAGEW page = {};
    page.dwSize = sizeof page;
    page.dwFlags = PSP_USECALLBACK;
    page.hInstance = module_instance;
    page.pszTemplate = MAKEINTRESOURCEW(dialog_id);
    page.pfnDlgProc = procedure;
    page.lParam = reinterpret_cast<LPARAM>(d);
    page.pfnCallback = release_page;
    HPROPSHEETPAGE handle = CreatePropertySheetPageW(&page);
    if (handle)
        ++d->live_pages;
    return handle;
}

bool belongs_to_remote_machine(HDEVINFO set) {
    SP_DEVINFO_LIST_DETAIL_DATA_W detail = {};
    detail.cbSize = sizeof detail;
    return SetupDiGetDeviceInfoListDetailW(set, &detail) && detail.RemoteMachineHandle != nullptr;
}

} // namespace

extern "C" BOOL WINAPI LibMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) {
        module_instance = instance;
        DisableThreadLibraryCalls(instance);
        LoadStringW(instance, IDS_ERROR_TEXT, error_text, _countof(error_text));
        LoadStringW(instance, IDS_ERROR_CAPTION, error_caption, _countof(error_caption));
        LoadStringW(instance, IDS_BUS_NAME, bus_name, _countof(bus_name));
    } else if (reason == DLL_PROCESS_DETACH && !reserved) {
        // Unloaded by FreeLibrary (at process exit the threads are gone and nothing needs
        // to be given back).
        release_ipc_client();
    }
    return TRUE;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    return LibMain(instance, reason, reserved);
}

extern "C" BOOL WINAPI BusPropSheet(PSP_PROPSHEETPAGE_REQUEST request,
                                    LPFNADDPROPSHEETPAGE add_page, LPARAM param) {
    if (!request || request->PageRequested != SPPSR_ENUM_ADV_DEVICE_PROPERTIES)
        return TRUE;
    auto* d = static_cast<bus_page_data*>(LocalAlloc(LPTR, sizeof(bus_page_data)));
    if (!d) {
        show_error_box();
        return FALSE;
    }
    if (belongs_to_remote_machine(request->DeviceInfoSet)) {
        show_error_box();
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    d->device_info_set = request->DeviceInfoSet;
    d->device_info_data = request->DeviceInfoData;

    HPROPSHEETPAGE dio = create_page(d, IDD_DIO_PAGE, dio_page_proc);
    if (!dio) {
        LocalFree(d);
        return FALSE;
    }
    // A refused page is destroyed, and its release frees the page data when no other page
    // of the sheet holds it.
    if (!add_page(dio, param)) {
        DestroyPropertySheetPage(dio);
        return FALSE;
    }
    HPROPSHEETPAGE can = create_page(d, IDD_CAN_PAGE, can_page_proc);
    if (!can)
        return FALSE;
    if (!add_page(can, param)) {
        DestroyPropertySheetPage(can);
        return FALSE;
    }
    d->connected = open_service_pipes() == 0;
    return d->connected ? TRUE : FALSE;
}
