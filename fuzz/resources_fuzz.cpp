// The resource image reader with any bytes as a module's compiled resources: its entries,
// the string tables LoadStringW reads, and the DIALOGEX and plain dialog templates the
// dialogs are built from, with every control they name.
#include "platform/src/ui/resources.h"
#include "platform/win32.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// Inside the executable, as a module's resources are: the reader finds the module by the
// image's address.
uint8_t image[65536];

INT_PTR CALLBACK dialog_proc(HWND, UINT message, WPARAM, LPARAM) {
    return message == WM_INITDIALOG ? TRUE : FALSE;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > sizeof image)
        size = sizeof image;
    std::memcpy(image, data, size);
    winsim_register_resources(image, size);
    // The string ids and dialog names of the seeds, and their neighbours.
    WCHAR text[64];
    for (UINT id : {0u, 1u, 2u, 15u, 16u, 17u, 36u, 50u, 51u, 4095u, 65535u})
        LoadStringW(nullptr, id, text, 64);
    for (WORD name = 99; name <= 104; ++name)
        if (HWND dialog =
                CreateDialogParamW(nullptr, MAKEINTRESOURCEW(name), nullptr, dialog_proc, 0))
            DestroyWindow(dialog);
    winsim_unregister_resources(image);
    return 0;
}
