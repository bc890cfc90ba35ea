// Modules: LoadLibraryW of a Linux page library (a shared object), its entry point,
// GetProcAddress, FreeLibrary and GetModuleHandleW.
#include "platform/src/ui/resources.h"

#include "platform/src/core/utf.h"

#include <cctype>
#include <cstdlib>
#include <dlfcn.h>
#include <link.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Maps the Windows module calls onto dlopen, dlsym and dlclose. find_library turns a module name
// into a file path, and base_of_handle turns a dlopen handle into the base address that serves as
// the HMODULE. LoadLibraryW and FreeLibrary keep a counted table of modules under one lock and
// call DllMain on the first load and the last release. GetProcAddress looks up its handle in that
// table, or opens the executable itself.
typedef BOOL(WINAPI* DllEntry)(HINSTANCE, DWORD, LPVOID);

// handle is the single dlopen reference kept for the module; count is how many LoadLibraryW calls
// are still to be matched by FreeLibrary.
struct Loaded {
    void* handle = nullptr;
    unsigned count = 0;
};

// Recursive because DllMain runs with the lock held and may call these functions again on the same
// thread.
std::recursive_mutex& modules_lock() {
    static std::recursive_mutex m;
    return m;
}

std::map<HMODULE, Loaded>& loaded() {
    static std::map<HMODULE, Loaded> m;
    return m;
}

bool is_file(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string executable_dir() {
    std::string buf(4096, '\0');
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0)
        return ".";
    // readlink writes no terminator, so its returned length sets the size of the string.
    buf.resize(size_t(n));
    size_t slash = buf.rfind('/');
    return slash == std::string::npos ? "." : buf.substr(0, slash);
}

// The Linux file of a module name: "x.dll" and "x" are "x.so". A name with '/' is a
// Linux path; a bare name is looked for in the directories of WINSIM_LIBRARY_PATH, then
// in the executable's directory, as Windows looks in the application's directory.
std::string find_library(const std::string& name) {
    if (name.find('/') != std::string::npos)
        return is_file(name) ? name : std::string();
    std::string file = name;
    size_t dot = file.rfind('.');
    std::string ext = dot == std::string::npos ? "" : file.substr(dot);
    for (char& c : ext)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    // The extension is compared in lower case but the stem keeps its case: "Foo.DLL" becomes
    // "Foo.so", and "a.b" becomes "a.b.so".
    if (ext == ".dll")
        file = file.substr(0, dot) + ".so";
    else if (ext != ".so")
        file += ".so";
    std::vector<std::string> dirs;
    if (const char* env = std::getenv("WINSIM_LIBRARY_PATH"); env && *env) {
        std::string list = env;
        size_t start = 0;
        for (;;) {
            size_t colon = list.find(':', start);
            // At the last entry colon is npos, and substr clamps the huge length to the rest of
            // the list. "/a::/b" yields "/a", "" and "/b"; the empty entry is skipped in the
            // search below.
            dirs.push_back(list.substr(start, colon - start));
            if (colon == std::string::npos)
                break;
            start = colon + 1;
        }
    }
    dirs.push_back(executable_dir());
    for (const std::string& d : dirs)
        if (!d.empty() && is_file(d + "/" + file))
            return d + "/" + file;
    return {};
}

HMODULE base_of_handle(void* handle) {
    link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map)
        return nullptr;
    // l_ld points at the dynamic section, which lies inside the loaded object, so module_of can
    // find the base from it.
    return winsim::ui::module_of(map->l_ld);
}

} // namespace

HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName) {
    if (!lpLibFileName || !*lpLibFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string name = winsim::narrow(lpLibFileName);
    if (name.find('\\') != std::string::npos || name.find(':') != std::string::npos) {
        // Windows paths of libraries are not mapped.
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
        return nullptr;
    }
    std::string path = find_library(name);
    if (path.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> g(modules_lock());
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    HMODULE module = base_of_handle(handle);
    Loaded& entry = loaded()[module];
    if (entry.count++ > 0) {
        dlclose(handle); // dlopen counted it a second time
        return module;
    }
    // The entry is complete before DllMain runs, so a GetProcAddress call on the module from
    // inside it already finds the handle.
    entry.handle = handle;
    if (auto main = reinterpret_cast<DllEntry>(dlsym(handle, "DllMain"))) {
        // A refused attach is undone in full: DllMain hears the detach while its code is still
        // mapped, then the entry and the dlopen reference go.
        if (!main(module, DLL_PROCESS_ATTACH, nullptr)) {
            main(module, DLL_PROCESS_DETACH, nullptr);
            loaded().erase(module);
            dlclose(handle);
            SetLastError(ERROR_DLL_INIT_FAILED);
            return nullptr;
        }
    }
    return module;
}

BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
    std::lock_guard<std::recursive_mutex> g(modules_lock());
    auto it = loaded().find(hLibModule);
    if (it == loaded().end()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    if (--it->second.count > 0)
        return TRUE;
    void* handle = it->second.handle;
    // The handle was saved first because this erases its entry. DllMain must run before dlclose,
    // which may unmap its code.
    loaded().erase(it);
    if (auto main = reinterpret_cast<DllEntry>(dlsym(handle, "DllMain")))
        main(hLibModule, DLL_PROCESS_DETACH, nullptr);
    dlclose(handle);
    return TRUE;
}

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    // A null name also counts as an ordinal here, so dlsym below never receives one.
    if (IS_INTRESOURCE(lpProcName)) {
        // Exports by ordinal are not kept.
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
        return nullptr;
    }
    void* handle = nullptr;
    {
        std::lock_guard<std::recursive_mutex> g(modules_lock());
        auto it = loaded().find(hModule);
        if (it != loaded().end())
            handle = it->second.handle;
    }
    bool own_handle = false;
    if (!handle && (!hModule || hModule == winsim::ui::executable_module())) {
        // dlopen with a null path gives a handle for the main program. Its reference is dropped
        // after the lookup; the executable stays mapped, so the symbol remains valid.
        handle = dlopen(nullptr, RTLD_NOW);
        own_handle = true;
    }
    if (!handle) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    void* sym = dlsym(handle, lpProcName);
    if (own_handle)
        dlclose(handle);
    if (!sym) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(sym);
}

HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName) {
    if (!lpModuleName)
        return winsim::ui::executable_module();
    std::string path = find_library(winsim::narrow(lpModuleName));
    // RTLD_NOLOAD succeeds only for an object already in the process, but still adds a reference.
    // The dlclose below returns it, so the caller gets a handle that does not keep the module
    // loaded.
    void* handle = path.empty() ? nullptr : dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    HMODULE module = base_of_handle(handle);
    dlclose(handle);
    return module;
}

BOOL WINAPI DisableThreadLibraryCalls(HMODULE hLibModule) {
    // No thread notifications are ever sent; the call only checks the module.
    std::lock_guard<std::recursive_mutex> g(modules_lock());
    if (!loaded().count(hLibModule)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
