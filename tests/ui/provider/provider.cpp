// A property page provider of the ui tests' own: two pages with the controls the real
// pages use, a page callback, a message box and a modal dialog. It keeps a log of what
// Windows asked of it, which the tests read through FixtureLog.
#include "platform/win32.h"

#include <cstdio>
#include <string>

namespace {

// Adds two property pages to a sheet and logs the calls and messages they receive. DllMain must
// run first, as it stores the module handle from which templates and strings are loaded.
// FixturePropSheet then gives each page its own PageData, which travels in the page's lParam to
// page_callback and page_proc. Both write to one shared log, read through FixtureLog, while
// FixtureReset empties it and sets which requests are refused.
HINSTANCE module_instance;
std::string events;
// Page indexes are 0 and 1, so -1 refuses neither.
int refuse_create_of = -1; // the page whose PSPCB_CREATE says no
bool refuse_apply = false;

void log(const std::string& line) {
    events += line + "\n";
}

// One block per page, allocated in FixturePropSheet. Once the page exists, page_callback frees it
// on PSPCB_RELEASE.
struct PageData {
    int index;
};

// Characters from 128 up become '?', so the log stays plain ASCII. The input must be
// null-terminated.
std::string narrow(const WCHAR* s) {
    std::string out;
    for (; *s; ++s)
        out.push_back(*s < 128 ? char(*s) : '?');
    return out;
}

UINT CALLBACK page_callback(HWND, UINT msg, LPPROPSHEETPAGE page) {
    auto* data = reinterpret_cast<PageData*>(page->lParam);
    // Indexed by the message itself: PSPCB_ADDREF is 0, PSPCB_RELEASE 1 and PSPCB_CREATE 2. The
    // order must stay as it is.
    const char* names[] = {"addref", "release", "create"};
    log("callback " + std::to_string(data->index) + " " + names[msg]);
    if (msg == PSPCB_RELEASE) {
        // The log line above still reads data->index, so the block may be freed only after it.
        LocalFree(data);
        return 0;
    }
    // Zero in answer to PSPCB_CREATE keeps the page from being created.
    return msg == PSPCB_CREATE && data->index == refuse_create_of ? 0 : 1;
}

INT_PTR CALLBACK more_proc(HWND dialog, UINT msg, WPARAM wparam, LPARAM) {
    if (msg == WM_INITDIALOG) {
        log("more init");
        return TRUE;
    }
    if (msg == WM_COMMAND && (LOWORD(wparam) == IDOK || LOWORD(wparam) == IDCANCEL)) {
        // The check box is read before the dialog ends. OK with 3200 checked logs "more fast", and
        // the value given to EndDialog then makes page_proc log "more ended 1".
        log(std::string("more ") + (IsDlgButtonChecked(dialog, 3200) ? "fast" : "slow"));
        EndDialog(dialog, LOWORD(wparam));
        return TRUE;
    }
    return FALSE;
}

INT_PTR CALLBACK page_proc(HWND page, UINT msg, WPARAM wparam, LPARAM lparam) {
    // Null until WM_INITDIALOG has stored the pointer, and messages can arrive before that; hence
    // the -1 used further down.
    auto* data = reinterpret_cast<PageData*>(GetWindowLongPtrW(page, GWLP_USERDATA));
    switch (msg) {
    case WM_INITDIALOG: {
        // Only WM_INITDIALOG brings the PROPSHEETPAGE, so its PageData pointer is kept in the
        // window for later messages.
        data = reinterpret_cast<PageData*>(reinterpret_cast<LPPROPSHEETPAGE>(lparam)->lParam);
        SetWindowLongPtrW(page, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(data));
        log("init " + std::to_string(data->index));
        if (data->index == 0) {
            for (const WCHAR* speed : {TEXT("9600"), TEXT("19200"), TEXT("115200")})
                SendDlgItemMessageW(page, 3001, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(speed));
            // Finds an entry by prefix, with -1 starting the search at the top: "192" matches
            // "19200" at index 1. Setting the selection by message sends no CBN_SELCHANGE, so
            // Apply stays disabled.
            LRESULT at = SendDlgItemMessageW(page, 3001, CB_FINDSTRING, WPARAM(-1),
                                             reinterpret_cast<LPARAM>(TEXT("192")));
            SendDlgItemMessageW(page, 3001, CB_SETCURSEL, WPARAM(at), 0);
            // The range comes before the position, which is limited to it. Setting the position
            // sends no WM_HSCROLL, so label 3000 keeps its first text until the trackbar is moved.
            SendDlgItemMessageW(page, 3002, TBM_SETRANGE, TRUE, MAKELPARAM(1, 4));
            SendDlgItemMessageW(page, 3002, TBM_SETTIC, 0, 2);
            SendDlgItemMessageW(page, 3002, TBM_SETPOS, TRUE, 1);
            for (const WCHAR* row : {TEXT("DI 1"), TEXT("DO 1")})
                SendDlgItemMessageW(page, 3005, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(row));
            SendDlgItemMessageW(page, 3005, LB_SETCURSEL, 0, 0);
        } else {
            LVCOLUMNW column = {};
            // The mask names the members that count; without LVCF_WIDTH the 80 would be ignored.
            column.mask = LVCF_TEXT | LVCF_WIDTH;
            column.cx = 80;
            column.pszText = const_cast<LPWSTR>(TEXT("Direction"));
            SendDlgItemMessageW(page, 3100, LVM_INSERTCOLUMNW, 0,
                                reinterpret_cast<LPARAM>(&column));
            LVITEMW item = {};
            item.mask = LVIF_TEXT;
            item.pszText = const_cast<LPWSTR>(TEXT("Input"));
            SendDlgItemMessageW(page, 3100, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
        }
        return TRUE;
    }
    case WM_COMMAND:
        // The control's id must be checked too, since CBN_SELCHANGE and LBN_SELCHANGE have the
        // same value.
        if (HIWORD(wparam) == CBN_SELCHANGE && LOWORD(wparam) == 3001) {
            log("speed changed");
            // Tells the sheet, the page's parent, that there is something to apply, which enables
            // Apply. The list box and the trackbar do not do this.
            PropSheet_Changed(GetParent(page), page);
        } else if (HIWORD(wparam) == LBN_SELCHANGE && LOWORD(wparam) == 3005) {
            log("row " + std::to_string(SendDlgItemMessageW(page, 3005, LB_GETCURSEL, 0, 0)));
        } else if (LOWORD(wparam) == 3003) {
            log(std::string("enable ") + (IsDlgButtonChecked(page, 3003) ? "on" : "off"));
            PropSheet_Changed(GetParent(page), page);
        } else if (LOWORD(wparam) == 3004) {
            WCHAR text[64];
            LoadStringW(module_instance, 1, text, 64);
            // Returns only when the box is answered; a result of 0 means it could not be shown and
            // is logged as "failed".
            int answer = MessageBoxW(page, text, TEXT("Fixture"), MB_YESNO | MB_ICONINFORMATION);
            log(std::string("asked ") + (answer == IDYES  ? "yes"
                                         : answer == IDNO ? "no"
                                                          : "failed"));
        } else if (LOWORD(wparam) == 3101) {
            INT_PTR r = DialogBoxParamW(module_instance, MAKEINTRESOURCEW(302), page, more_proc, 0);
            log("more ended " + std::to_string(r));
        }
        return TRUE;
    case WM_HSCROLL: {
        // The position is asked of the trackbar because the message carries it only for some
        // scroll codes.
        LRESULT pos = SendMessageW(reinterpret_cast<HWND>(lparam), TBM_GETPOS, 0, 0);
        WCHAR label[16];
        // Works for one digit only, which the range 1 to 4 ensures: position 3 gives "Level 3".
        char16_t digit = char16_t(u'0' + pos);
        const char16_t text[] = {u'L', u'e', u'v', u'e', u'l', u' ', digit, 0};
        for (int i = 0; i < 8; ++i)
            label[i] = text[i];
        SetDlgItemTextW(page, 3000, label);
        // The label follows each movement, but the log gets one line, when the movement ends.
        if (LOWORD(wparam) == TB_ENDTRACK)
            log("level " + std::to_string(pos));
        return TRUE;
    }
    case WM_NOTIFY: {
        auto* hdr = reinterpret_cast<NMHDR*>(lparam);
        std::string index = std::to_string(data ? data->index : -1);
        switch (hdr->code) {
        case PSN_SETACTIVE:
            log("setactive " + index);
            break;
        case PSN_KILLACTIVE:
            log("killactive " + index);
            break;
        case PSN_APPLY: {
            // The notification's lParam is nonzero when OK caused it and zero for Apply.
            log("apply " + index + (reinterpret_cast<PSHNOTIFY*>(lparam)->lParam ? " ok" : ""));
            // A dialog procedure's return value says only that the message was handled; the answer
            // itself goes into DWLP_MSGRESULT. Returning here keeps the zero below from
            // overwriting PSNRET_INVALID.
            SetWindowLongPtrW(page, DWLP_MSGRESULT, refuse_apply ? PSNRET_INVALID : PSNRET_NOERROR);
            return TRUE;
        }
        case PSN_RESET:
            log("reset " + index);
            break;
        case PSN_QUERYCANCEL:
            log("querycancel " + index);
            break;
        }
        // Zero lets the page become active, lose activation or be cancelled.
        SetWindowLongPtrW(page, DWLP_MSGRESULT, 0);
        return TRUE;
    }
    case WM_DESTROY:
        log("destroy " + std::to_string(data ? data->index : -1));
        return TRUE;
    }
    return FALSE;
}

} // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        module_instance = instance;
        DisableThreadLibraryCalls(instance);
        WCHAR name[64];
        LoadStringW(instance, 0, name, 64);
        log("attach " + narrow(name));
        OutputDebugStringW(TEXT("fixture attached\n"));
    } else if (reason == DLL_PROCESS_DETACH) {
        log("detach");
    }
    return TRUE;
}

// The pointer is good only until the next log line or FixtureReset, so copy the text to keep it.
extern "C" const char* FixtureLog() {
    return events.c_str();
}
extern "C" void FixtureReset(int refuse_create, int refuse_applies) {
    events.clear();
    refuse_create_of = refuse_create;
    refuse_apply = refuse_applies != 0;
}

extern "C" BOOL WINAPI FixturePropSheet(PSP_PROPSHEETPAGE_REQUEST request,
                                        LPFNADDPROPSHEETPAGE add_page, LPARAM param) {
    // Other requests succeed without adding pages.
    if (request->PageRequested != SPPSR_ENUM_ADV_DEVICE_PROPERTIES)
        return TRUE;
    for (int index = 0; index < 2; ++index) {
        auto* data = static_cast<PageData*>(LocalAlloc(LPTR, sizeof(PageData)));
        if (!data)
            return FALSE;
        data->index = index;
        PROPSHEETPAGEW page = {};
        page.dwSize = sizeof(page);
        // Without this flag pfnCallback is ignored, and the PageData would not be freed.
        page.dwFlags = PSP_USECALLBACK;
        page.hInstance = module_instance;
        page.pszTemplate = MAKEINTRESOURCEW(300 + index);
        page.pfnDlgProc = page_proc;
        page.lParam = reinterpret_cast<LPARAM>(data);
        page.pfnCallback = page_callback;
        HPROPSHEETPAGE handle = CreatePropertySheetPageW(&page);
        if (!handle) {
            // No page took over the block, so it is freed here.
            LocalFree(data);
            return FALSE;
        }
        if (!add_page(handle, param)) {
            // Destroying the page calls page_callback with PSPCB_RELEASE, which frees the
            // PageData; a LocalFree here would free it twice.
            DestroyPropertySheetPage(handle);
            return FALSE;
        }
    }
    return TRUE;
}
