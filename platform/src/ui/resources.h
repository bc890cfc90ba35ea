// Compiled resource images of the modules of the process, and the lookup that
// FindResourceW, the dialogs and LoadStringW share. Internal to the ui area.
#pragma once

#include "platform/win32.h"

#include <cstddef>
#include <string>

// Called by the code that card_embed_resources generates for each module: the module's
// compiled resource file (the .res format the resource compiler writes).
extern "C" void winsim_register_resources(const void* image, size_t size);
extern "C" void winsim_unregister_resources(const void* image);

namespace winsim::ui {

// The base address of the module that holds addr (its HMODULE); NULL when none does.
HMODULE module_of(const void* addr);
// The executable's HMODULE.
HMODULE executable_module();

// The data of a resource of the module (NULL: the executable) in the language Windows
// picks for the calling thread; nullptr with the last error set when there is none.
struct ResourceData {
    const BYTE* data = nullptr;
    DWORD size = 0;
};
ResourceData find_resource_data(HMODULE module, LPCWSTR type, LPCWSTR name);

// The user's UI language as GetUserDefaultUILanguage gives it.
LANGID ui_language();

} // namespace winsim::ui
