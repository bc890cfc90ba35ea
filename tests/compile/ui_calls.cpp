// The ui calls as the property page libraries and the Device Manager stand-in make them.
#include "platform/win32.h"

#include <stddef.h>

// Fixes the values and layouts of the dialog, control and property sheet declarations at compile
// time, then uses them in a property page and a few dialogs. ui_calls_provider allocates a context
// block and sends it along with the page; page_proc picks it up at initialisation and
// page_callback frees it on release. The module handle in instance is shared by the provider and
// the resource calls and is set in ui_calls_modules. The resource function needs no page and runs
// its own dialog through box_proc.
static_assert(WM_SETTEXT == 0x0C && WM_GETTEXT == 0x0D && WM_WININICHANGE == 0x1A &&
              WM_NOTIFY == 0x4E && WM_INITDIALOG == 0x110 && WM_COMMAND == 0x111 &&
              WM_HSCROLL == 0x114 && WM_VSCROLL == 0x115 && WM_USER == 0x400 && WM_DESTROY == 2 &&
              WM_CLOSE == 0x10 && WM_SETFONT == 0x30);
static_assert(BM_GETCHECK == 0xF0 && BM_SETCHECK == 0xF1 && BM_CLICK == 0xF5 && BST_CHECKED == 1 &&
              BST_INDETERMINATE == 2 && BN_CLICKED == 0);
static_assert(BS_PUSHBUTTON == 0 && BS_DEFPUSHBUTTON == 1 && BS_CHECKBOX == 2 &&
              BS_AUTOCHECKBOX == 3 && BS_RADIOBUTTON == 4 && BS_3STATE == 5 && BS_AUTO3STATE == 6 &&
              BS_GROUPBOX == 7 && BS_AUTORADIOBUTTON == 9);
static_assert(CB_ADDSTRING == 0x143 && CB_GETCOUNT == 0x146 && CB_GETCURSEL == 0x147 &&
              CB_GETLBTEXT == 0x148 && CB_GETLBTEXTLEN == 0x149 && CB_INSERTSTRING == 0x14A &&
              CB_RESETCONTENT == 0x14B && CB_FINDSTRING == 0x14C && CB_SELECTSTRING == 0x14D &&
              CB_SETCURSEL == 0x14E && CB_GETITEMDATA == 0x150 && CB_SETITEMDATA == 0x151 &&
              CB_FINDSTRINGEXACT == 0x158 && CB_DELETESTRING == 0x144 && CB_ERR == -1 &&
              CBN_SELCHANGE == 1 && CBN_SELENDOK == 9 && CBS_DROPDOWNLIST == 3 &&
              CBS_SORT == 0x100);
static_assert(LB_ADDSTRING == 0x180 && LB_INSERTSTRING == 0x181 && LB_DELETESTRING == 0x182 &&
              LB_RESETCONTENT == 0x184 && LB_SETCURSEL == 0x186 && LB_GETCURSEL == 0x188 &&
              LB_GETTEXT == 0x189 && LB_GETTEXTLEN == 0x18A && LB_GETCOUNT == 0x18B &&
              LB_SELECTSTRING == 0x18C && LB_FINDSTRING == 0x18F && LB_GETITEMDATA == 0x199 &&
              LB_SETITEMDATA == 0x19A && LB_FINDSTRINGEXACT == 0x1A2 && LB_ERR == -1 &&
              LBN_SELCHANGE == 1 && LBS_NOTIFY == 1 && LBS_SORT == 2);
// List view messages count up from 0x1000, and those that carry text have a separate wide number:
// LVM_GETITEMW is 0x1000 + 75.
static_assert(LVM_FIRST == 0x1000 && LVM_GETITEMCOUNT == 0x1004 && LVM_DELETEALLITEMS == 0x1009 &&
              LVM_DELETECOLUMN == 0x101C && LVM_GETITEMW == 0x104B && LVM_SETITEMW == 0x104C &&
              LVM_INSERTITEMW == 0x104D && LVM_INSERTCOLUMNW == 0x1061 &&
              LVM_GETITEMTEXTW == 0x1073 && LVM_SETITEMTEXTW == 0x1074 &&
              LVM_SETEXTENDEDLISTVIEWSTYLE == 0x1036 && LVM_GETNEXTITEM == 0x100C &&
              LVM_SETITEMSTATE == 0x102B && LVM_GETCOLUMNWIDTH == 0x101D);
static_assert(LVCF_FMT == 1 && LVCF_WIDTH == 2 && LVCF_TEXT == 4 && LVCF_SUBITEM == 8 &&
              LVIF_TEXT == 1 && LVIF_PARAM == 4 && LVIF_STATE == 8 && LVIS_SELECTED == 2 &&
              LVS_REPORT == 1 && LVS_SINGLESEL == 4 && LVS_EX_FULLROWSELECT == 0x20);
// Track bar messages start at WM_USER, 0x400, a range that other window classes reuse; sent to the
// wrong control, the same number means something else.
static_assert(TBM_GETPOS == 0x400 && TBM_SETPOS == 0x405 && TBM_SETRANGE == 0x406 &&
              TBM_SETRANGEMIN == 0x407 && TBM_SETRANGEMAX == 0x408 && TBM_SETTIC == 0x404 &&
              TBM_CLEARTICS == 0x409 && TBM_GETNUMTICS == 0x410 && TBM_SETTICFREQ == 0x414 &&
              TBM_SETPAGESIZE == 0x415 && TBM_SETLINESIZE == 0x417 && TB_THUMBPOSITION == 4 &&
              TB_THUMBTRACK == 5 && TB_ENDTRACK == 8 && TBS_AUTOTICKS == 1 && TBS_VERT == 2);
static_assert(PSP_USECALLBACK == 0x80 && PSP_USETITLE == 8 && PSP_DLGINDIRECT == 1 &&
              PSPCB_ADDREF == 0 && PSPCB_RELEASE == 1 && PSPCB_CREATE == 2);
// The codes are negative numbers kept in an unsigned field: 0u - 200u wraps to 4294967096, which
// is well defined and compares equal to NMHDR's code.
static_assert(PSN_SETACTIVE == 0u - 200u && PSN_KILLACTIVE == 0u - 201u && PSN_APPLY == 0u - 202u &&
              PSN_RESET == 0u - 203u && PSN_QUERYCANCEL == 0u - 209u && PSNRET_NOERROR == 0 &&
              PSNRET_INVALID == 1 && PSNRET_INVALID_NOCHANGEPAGE == 2);
static_assert(PSM_SETCURSEL == 0x465 && PSM_CHANGED == 0x468 && PSM_RESTARTWINDOWS == 0x469 &&
              PSM_REBOOTSYSTEM == 0x46A && PSM_CANCELTOCLOSE == 0x46B &&
              PSM_QUERYSIBLINGS == 0x46C && PSM_UNCHANGED == 0x46D && PSM_APPLY == 0x46E);
// Buttons, icon, default button and modality occupy separate hex digits, so one of each can be
// combined: MB_ICONINFORMATION with MB_YESNO is 0x44.
static_assert(MB_OK == 0 && MB_OKCANCEL == 1 && MB_YESNOCANCEL == 3 && MB_YESNO == 4 &&
              MB_ICONERROR == 0x10 && MB_ICONQUESTION == 0x20 && MB_ICONWARNING == 0x30 &&
              MB_ICONINFORMATION == 0x40 && MB_DEFBUTTON2 == 0x100 && MB_SYSTEMMODAL == 0x1000 &&
              MB_TASKMODAL == 0x2000 && IDOK == 1 && IDCANCEL == 2 && IDYES == 6 && IDNO == 7);
static_assert(WS_CHILD == 0x40000000L && WS_VISIBLE == 0x10000000L && WS_DISABLED == 0x08000000L &&
              WS_GROUP == 0x00020000L && WS_TABSTOP == 0x00010000L && DS_SETFONT == 0x40 &&
              DS_FIXEDSYS == 8 && DS_SHELLFONT == 0x48);
// The dialog slots are spaced by pointer size: the message result at 0, the dialog procedure next,
// then the user slot at 16 in a 64-bit build and 8 in a 32-bit one.
static_assert(GWLP_USERDATA == -21 && GWLP_ID == -12 && GWL_STYLE == -16 && DWLP_MSGRESULT == 0 &&
              DWLP_USER == 2 * sizeof(void*));
static_assert(LOCALE_SDECIMAL == 0x0E && LOCALE_STHOUSAND == 0x0F && LOCALE_SLIST == 0x0C &&
              LOCALE_ILANGUAGE == 1 && LOCALE_SNAME == 0x5C && LOCALE_USER_DEFAULT == 0x400 &&
              LOCALE_SYSTEM_DEFAULT == 0x800 && LOCALE_NOUSEROVERRIDE == 0x80000000);
static_assert(EN_SETFOCUS == 0x100 && EN_KILLFOCUS == 0x200 && EN_CHANGE == 0x300 &&
              EN_UPDATE == 0x400 && ES_AUTOHSCROLL == 0x80 && ES_READONLY == 0x800 &&
              ES_NUMBER == 0x2000 && SS_NOTIFY == 0x100 && SS_SUNKEN == 0x1000);
static_assert(ERROR_TLW_WITH_WSCHILD == 1406 && ERROR_CANNOT_FIND_WND_CLASS == 1407 &&
              ERROR_INVALID_INDEX == 1413 && ERROR_CONTROL_ID_NOT_FOUND == 1421 &&
              ERROR_RESOURCE_DATA_NOT_FOUND == 1812 && ERROR_RESOURCE_TYPE_NOT_FOUND == 1813 &&
              ERROR_RESOURCE_NAME_NOT_FOUND == 1814 && ERROR_RESOURCE_LANG_NOT_FOUND == 1815);
// LPTR joins fixed and zeroed memory; for fixed memory the handle is the pointer itself, so no
// lock is needed.
static_assert(LMEM_FIXED == 0 && LMEM_ZEROINIT == 0x40 && LPTR == 0x40);
static_assert(DLL_PROCESS_ATTACH == 1 && DLL_PROCESS_DETACH == 0);
// The sub-language sits above the ten bits of the primary language: 1 * 1024 + 9 is 1033 and 1 *
// 1024 + 7 is 1031.
static_assert(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US) == 1033 && SUBLANG_SYS_DEFAULT == 2 &&
              MAKELANGID(LANG_GERMAN, SUBLANG_DEFAULT) == 1031);
// The 32-bit code in NMHDR is padded to pointer size on 64-bit, giving 24 bytes; on 32-bit the
// structure has 12.
static_assert(sizeof(NMHDR) == 3 * sizeof(void*) && sizeof(PSHNOTIFY) == 4 * sizeof(void*));
// DLGTEMPLATE is packed to two bytes, as it lies in the resource: two DWORDs and five 16-bit
// fields make 18, where normal alignment would give 20.
static_assert(sizeof(RECT) == 16 && sizeof(DLGTEMPLATE) == 18);
// Two DWORDs and five pointer-sized fields come before lParam, so it lies at 48 or 28.
static_assert(offsetof(PROPSHEETPAGEW, lParam) == 8 + 5 * sizeof(void*));
#if defined(_WIN64) || (!defined(_WIN32) && UINTPTR_MAX > 0xFFFFFFFFu)
// The size matters as well as the offsets: callers store it in dwSize, from which the control
// library tells which form of the structure it has been given.
static_assert(sizeof(PROPSHEETPAGEW) == 96);
#else
static_assert(sizeof(PROPSHEETPAGEW) == 52);
#endif
// On 64-bit, three 4-byte fields are followed by 4 bytes of padding so that pszText starts at 16
// instead of 12.
static_assert(offsetof(LVCOLUMNW, pszText) == (sizeof(void*) == 8 ? 16 : 12) &&
              offsetof(LVITEMW, lParam) == (sizeof(void*) == 8 ? 40 : 32) &&
              sizeof(LVCOLUMNW) == (sizeof(void*) == 8 ? 56 : 44) &&
              sizeof(LVITEMW) == (sizeof(void*) == 8 ? 88 : 60));

namespace {

// Stays null until ui_calls_modules stores the executable's handle.
HINSTANCE instance;

// Release comes when the page is destroyed, shown or not, and frees the context the provider
// allocated. The returned 1 matters for the create message, where 0 would keep the page from being
// made.
UINT CALLBACK page_callback(HWND hwnd, UINT msg, LPPROPSHEETPAGE page) {
    (void)hwnd;
    if (msg == PSPCB_RELEASE)
        LocalFree(reinterpret_cast<HLOCAL>(page->lParam));
    return 1;
}

// TRUE means the message was handled. A notification's actual answer goes through DWLP_MSGRESULT,
// since the return value can only say that there is one.
INT_PTR CALLBACK page_proc(HWND page, UINT msg, WPARAM wparam, LPARAM lparam) {
    switch (msg) {
    case WM_INITDIALOG: {
        // For a property page lparam points to the page structure, not to the caller's own value,
        // so the context is one step further, in its lParam.
        auto* sheet_page = reinterpret_cast<LPPROPSHEETPAGE>(lparam);
        SetWindowLongPtrW(page, GWLP_USERDATA, sheet_page->lParam);
        SendDlgItemMessageW(page, 100, CB_RESETCONTENT, 0, 0);
        SendDlgItemMessageW(page, 100, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(TEXT("9600")));
        // A start of -1 searches from the top, and the match is by prefix: "96" finds "9600" at
        // index 0, which is then selected.
        LRESULT at = SendDlgItemMessageW(page, 100, CB_FINDSTRING, static_cast<WPARAM>(-1),
                                         reinterpret_cast<LPARAM>(TEXT("96")));
        SendDlgItemMessageW(page, 100, CB_SETCURSEL, static_cast<WPARAM>(at), 0);
        WCHAR text[32];
        // The message carries no buffer size, so text must be large enough beforehand; "9600"
        // takes 5 of its 32 characters.
        SendDlgItemMessageW(page, 100, CB_GETLBTEXT, 0, reinterpret_cast<LPARAM>(text));
        SendDlgItemMessageW(page, 101, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(TEXT("DI 1")));
        SendDlgItemMessageW(page, 101, LB_SETCURSEL, 0, 0);
        HWND list = GetDlgItem(page, 102);
        LVCOLUMNW column = {};
        // The mask names the fields that are filled in; the control ignores the others.
        column.mask = LVCF_TEXT | LVCF_WIDTH;
        column.cx = 80;
        column.pszText = const_cast<LPWSTR>(TEXT("Direction"));
        SendMessageW(list, LVM_INSERTCOLUMNW, 0, reinterpret_cast<LPARAM>(&column));
        LVITEMW item = {};
        item.mask = LVIF_TEXT;
        item.pszText = const_cast<LPWSTR>(TEXT("Input"));
        SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
        // Removes the row just inserted but keeps the column.
        SendMessageW(list, LVM_DELETEALLITEMS, 0, 0);
        // The range is packed into one value, minimum 1 in the low word and maximum 4 in the high
        // word. The tick at 2 and the position 3 set next lie inside it.
        SendDlgItemMessageW(page, 103, TBM_SETRANGE, TRUE, MAKELPARAM(1, 4));
        SendDlgItemMessageW(page, 103, TBM_SETTIC, 0, 2);
        SendDlgItemMessageW(page, 103, TBM_SETPOS, TRUE, 3);
        // Clears the buttons from 104 to 105 and checks 104, so one of the group is set.
        CheckRadioButton(page, 104, 105, 104);
        CheckDlgButton(page, 106, BST_CHECKED);
        // Reads the box checked on the line before, so control 107 ends up enabled; the order of
        // the two lines matters.
        EnableWindow(GetDlgItem(page, 107), IsDlgButtonChecked(page, 106) == BST_CHECKED);
        SetDlgItemTextW(page, 108, TEXT("Low (1)"));
        SetFocus(GetDlgItem(page, 101));
        return TRUE;
    }
    case WM_HSCROLL: {
        // For a track bar lparam holds the control's window handle, so the position is asked of
        // the sender itself.
        LRESULT pos = SendMessageW(reinterpret_cast<HWND>(lparam), TBM_GETPOS, 0, 0);
        WCHAR label[16];
        GetWindowTextW(GetDlgItem(page, 108), label, 16);
        (void)pos;
        return TRUE;
    }
    case WM_COMMAND:
        // The high word holds the notification and the low word the control's id. Telling the
        // sheet about the change enables its Apply button.
        if (HIWORD(wparam) == CBN_SELCHANGE)
            PropSheet_Changed(GetParent(page), page);
        if (LOWORD(wparam) == IDCANCEL)
            EndDialog(page, 0);
        return TRUE;
    case WM_NOTIFY:
        if (reinterpret_cast<NMHDR*>(lparam)->code == PSN_APPLY) {
            // Tells top-level windows that the "Ports" section changed. SendNotifyMessageW does
            // not wait for windows of other threads, so a hung program cannot block Apply.
            SendNotifyMessageW(HWND_BROADCAST, WM_WININICHANGE, 0,
                               reinterpret_cast<LPARAM>(TEXT("Ports")));
            SetWindowLongPtrW(page, DWLP_MSGRESULT, PSNRET_NOERROR);
            return TRUE;
        }
        return FALSE;
    }
    return FALSE;
}

// Closes on OK or Cancel and passes the button's id on as the result of DialogBoxParamW. For
// WM_INITDIALOG it returns 1, which lets the system set the first focus; other messages return 0.
INT_PTR CALLBACK box_proc(HWND dialog, UINT msg, WPARAM wparam, LPARAM lparam) {
    (void)lparam;
    if (msg == WM_COMMAND && (LOWORD(wparam) == IDOK || LOWORD(wparam) == IDCANCEL)) {
        EndDialog(dialog, LOWORD(wparam));
        return TRUE;
    }
    return msg == WM_INITDIALOG;
}

} // namespace

// Adds one page for a request for advanced device properties; other requests succeed without a
// page. The context block changes owner on the way: it belongs to this function until the page
// exists, then to the page.
extern "C" BOOL WINAPI ui_calls_provider(PSP_PROPSHEETPAGE_REQUEST request,
                                         LPFNADDPROPSHEETPAGE add_page, LPARAM param) {
    if (request->PageRequested != SPPSR_ENUM_ADV_DEVICE_PROPERTIES)
        return TRUE;
    WCHAR caption[31];
    WCHAR text[201];
    // The sizes count the terminator, so caption takes up to 30 characters and text up to 200.
    LoadStringW(instance, 1, caption, 31);
    if (LoadStringW(instance, 0, text, 201) == 0)
        return FALSE;
    void* context = LocalAlloc(LPTR, 104);
    if (!context) {
        MessageBoxW(nullptr, text, caption, MB_SYSTEMMODAL | MB_ICONERROR);
        return FALSE;
    }
    PROPSHEETPAGEW page = {};
    page.dwSize = sizeof(page);
    // Without this flag pfnCallback is ignored and the context would not be freed on release.
    page.dwFlags = PSP_USECALLBACK;
    page.hInstance = instance;
    page.pszTemplate = MAKEINTRESOURCEW(106);
    page.pfnDlgProc = page_proc;
    page.lParam = reinterpret_cast<LPARAM>(context);
    page.pfnCallback = page_callback;
    HPROPSHEETPAGE handle = CreatePropertySheetPageW(&page);
    if (!handle) {
        // No page was made, so its callback will not run and the block is freed here.
        LocalFree(context);
        return FALSE;
    }
    if (!add_page(handle, param)) {
        // Destroying the page runs page_callback, which frees the context; a LocalFree here as
        // well would free it twice.
        DestroyPropertySheetPage(handle);
        return FALSE;
    }
    return TRUE;
}

void ui_calls_resources_and_boxes(HWND owner) {
    HRSRC found = FindResourceW(instance, MAKEINTRESOURCEW(106), RT_DIALOG);
    // The extended call takes the type before the name, the reverse of FindResourceW; both
    // parameters have the same type, so a swap would still compile.
    HRSRC german = FindResourceExW(instance, RT_DIALOG, MAKEINTRESOURCEW(106),
                                   MAKELANGID(LANG_GERMAN, SUBLANG_DEFAULT));
    if (found && german) {
        HGLOBAL data = LoadResource(instance, found);
        // Yields a pointer into the loaded module; it needs no unlocking and is valid while the
        // module stays loaded.
        const void* bytes = LockResource(data);
        DWORD size = SizeofResource(instance, found);
        (void)bytes, (void)size;
    }
    const WCHAR* direct = nullptr;
    // With size 0 LoadStringW copies nothing and stores a read-only pointer to the resource in
    // direct. That text need not end in a zero, so the returned length is needed to read it.
    int length = LoadStringW(instance, 2, reinterpret_cast<LPWSTR>(&direct), 0);
    (void)length;
    LANGID ui_language = GetUserDefaultUILanguage();
    (void)ui_language;
    // Holds a separator of up to three characters and the terminator.
    WCHAR decimal[4];
    if (GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, decimal, 4) == 0)
        OutputDebugStringW(TEXT("no decimal separator\n"));
    // SetCursor returns the cursor it replaced, which the next line puts back.
    HCURSOR previous = SetCursor(LoadCursorW(nullptr, IDC_WAIT));
    SetCursor(previous);
    // Answering No leaves here, before the dialog and the calls after it.
    if (MessageBoxW(owner, TEXT("Do you want to continue?"), TEXT("Ports"),
                    MB_ICONINFORMATION | MB_YESNO) == IDNO)
        return;
    INT_PTR ended = DialogBoxParamW(instance, MAKEINTRESOURCEW(101), owner, box_proc, 0);
    (void)ended;
    // Dialog units are a quarter of the average character width and an eighth of its height, so 4
    // by 8 becomes the size of one character in pixels.
    RECT rect = {0, 0, 4, 8};
    MapDialogRect(owner, &rect);
    INITCOMMONCONTROLSEX controls = {sizeof(controls), ICC_LISTVIEW_CLASSES | ICC_BAR_CLASSES};
    InitCommonControlsEx(&controls);
}

void ui_calls_modules(void) {
    HMODULE library = LoadLibraryW(TEXT("buspages64.dll"));
    if (!library)
        return;
    // Export names are narrow, so this call takes a plain literal even in a wide build.
    FARPROC entry = GetProcAddress(library, "BusPropSheet");
    (void)entry;
    DisableThreadLibraryCalls(library);
    // A null name gives the executable's own handle without adding a reference, so it must not be
    // passed to FreeLibrary.
    instance = GetModuleHandleW(nullptr);
    // Balances LoadLibraryW; entry must not be called after this, as the library may be unloaded.
    FreeLibrary(library);
}
