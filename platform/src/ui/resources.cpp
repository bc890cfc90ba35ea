// Resources: the compiled .res image embedded in a module, FindResourceW and friends,
// LoadStringW, and the choice of language.
#include "platform/src/ui/resources.h"

#include "platform/src/core/utf.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// A type or name: an ordinal or an upper-case string.
struct Id {
    bool is_ordinal = true;
    WORD ordinal = 0;
    std::u16string name;
    // Ordinals and strings never match each other. Names were put in upper case when the Ids were
    // built, so a plain comparison ignores ASCII case.
    bool operator==(const Id& o) const {
        return is_ordinal == o.is_ordinal && (is_ordinal ? ordinal == o.ordinal : name == o.name);
    }
};

// data points into the registered image and is not a copy. The address of this struct serves as
// the HRSRC, so both are good only until the image is unregistered.
struct Resource {
    Id type;
    Id name;
    WORD language = 0;
    const BYTE* data = nullptr;
    DWORD size = 0;
};

// The resources sit behind unique_ptr so that their addresses, which callers hold as HRSRC,
// survive growth or moves of the vectors. start is the key by which the image is unregistered.
struct Image {
    const void* start = nullptr;
    std::vector<std::unique_ptr<Resource>> resources;
};

std::mutex& images_lock() {
    static std::mutex m;
    return m;
}

// One module may register several images; lookups go through them in registration order.
std::map<HMODULE, std::vector<Image>>& images() {
    static std::map<HMODULE, std::vector<Image>> m;
    return m;
}

// Folds ASCII letters only. Both stored and requested names pass through here, so other characters
// must match exactly.
char16_t upper(char16_t c) {
    return c >= u'a' && c <= u'z' ? char16_t(c - u'a' + u'A') : c;
}

// Reads a type or name field of a resource header; false when it runs past the end.
bool read_id(const BYTE*& p, const BYTE* end, Id& id) {
    if (end - p < 2)
        return false;
    // 0xFFFF announces an ordinal in the next two bytes: FF FF 06 00 is ordinal 6. Any other first
    // word is already the first character of a string, so p is not advanced here.
    WORD first = WORD(p[0] | p[1] << 8);
    if (first == 0xFFFF) {
        if (end - p < 4)
            return false;
        id.is_ordinal = true;
        id.ordinal = WORD(p[2] | p[3] << 8);
        p += 4;
        return true;
    }
    id.is_ordinal = false;
    id.name.clear();
    for (;;) {
        if (end - p < 2)
            return false;
        char16_t c = char16_t(p[0] | p[1] << 8);
        p += 2;
        if (c == 0)
            return true;
        id.name.push_back(upper(c));
    }
}

DWORD read_dword(const BYTE* p) {
    // Assembled byte by byte, which needs no alignment. The casts come before the shifts because a
    // byte of 0x80 or more shifted by 24 would not fit a signed int.
    return DWORD(p[0]) | DWORD(p[1]) << 8 | DWORD(p[2]) << 16 | DWORD(p[3]) << 24;
}

// The entries of a .res file: each a header (data size, header size, type, name, then
// DWORD-aligned: data version, memory flags, language, version, characteristics) and its
// data, padded to a DWORD. The first entry of the file is an empty one.
std::vector<std::unique_ptr<Resource>> parse_res(const BYTE* image, size_t size) {
    std::vector<std::unique_ptr<Resource>> out;
    size_t at = 0;
    // The padding of the last entry may reach past the end of the image.
    while (at <= size && size - at >= 8) {
        const BYTE* head = image + at;
        DWORD data_size = read_dword(head);
        DWORD header_size = read_dword(head + 4);
        // The order matters: header_size is checked against the remaining bytes first, so the
        // subtraction in the last test cannot wrap. The minimum of 16 also guarantees that the
        // loop advances.
        if (header_size < 16 || header_size > size - at || data_size > size - at - header_size)
            break;
        const BYTE* p = head + 8;
        const BYTE* head_end = head + header_size;
        auto r = std::make_unique<Resource>();
        // A malformed header ends the parse, since the start of the next entry can no longer be
        // relied on. Entries read so far are kept.
        if (!read_id(p, head_end, r->type) || !read_id(p, head_end, r->name))
            break;
        size_t off = size_t(p - head);
        // Rounds up to the DWORD boundary where the fixed fields start. With two ordinals off is 8
        // + 4 + 4 = 16 and stays; with an ordinal type and the name "AB" it is 8 + 4 + 6 = 18 and
        // becomes 20.
        off = (off + 3) & ~size_t(3);
        if (off + 16 > header_size)
            break;
        // The language follows a DWORD data version and a WORD of memory flags, hence offset 6.
        r->language = WORD(head[off + 6] | head[off + 7] << 8);
        r->data = head_end;
        r->size = data_size;
        bool empty = r->type.is_ordinal && r->type.ordinal == 0 && data_size == 0;
        if (!empty)
            out.push_back(std::move(r));
        // Data is padded to four bytes, so 5 bytes of data advance by 8. The sum is made in size_t
        // so that a data size near the DWORD limit does not wrap on 64-bit builds.
        at += header_size + ((size_t(data_size) + 3) & ~size_t(3));
    }
    return out;
}

// Brings the three ways of naming a resource to one form: an integer in the pointer, "#101" as
// decimal text, or a name. "#101" and MAKEINTRESOURCEW(101) therefore give equal Ids. "#" alone, a
// non-digit after it or a number above 65535 is refused.
bool to_id(LPCWSTR s, Id& id) {
    if (IS_INTRESOURCE(s)) {
        id.is_ordinal = true;
        id.ordinal = WORD(reinterpret_cast<ULONG_PTR>(s));
        return true;
    }
    if (s[0] == u'#') {
        unsigned long v = 0;
        const char16_t* q = s + 1;
        if (!*q)
            return false;
        for (; *q; ++q) {
            if (*q < u'0' || *q > u'9')
                return false;
            v = v * 10 + unsigned(*q - u'0');
            // Tested after each digit, so a long run of digits stops here before v can overflow.
            if (v > 0xFFFF)
                return false;
        }
        id.is_ordinal = true;
        id.ordinal = WORD(v);
        return true;
    }
    id.is_ordinal = false;
    id.name.clear();
    for (const char16_t* q = s; *q; ++q)
        id.name.push_back(upper(*q));
    return true;
}

// The languages tried, in order, for a lookup with no explicit language.
std::vector<WORD> fallback_languages() {
    LANGID ui = winsim::ui::ui_language();
    WORD primary = PRIMARYLANGID(ui);
    // For a UI language of 0x0807 the order is 0x0807, 0x0007, 0x0407, 0x0000, 0x0400, 0x0800,
    // 0x0409: the exact language, its relatives, the neutral ones, then US English. Repeats are
    // harmless because the first match wins.
    std::vector<WORD> order = {ui,
                               WORD(MAKELANGID(primary, SUBLANG_NEUTRAL)),
                               WORD(MAKELANGID(primary, SUBLANG_DEFAULT)),
                               WORD(MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL)),
                               WORD(MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT)),
                               WORD(MAKELANGID(LANG_NEUTRAL, SUBLANG_SYS_DEFAULT)),
                               WORD(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US))};
    return order;
}

HMODULE resolve(HMODULE module) {
    return module ? module : winsim::ui::executable_module();
}

// The resource, or nullptr with the last error set. explicit_language false: the
// fallback order.
const Resource* lookup(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language,
                       bool explicit_language) {
    Id want_type, want_name;
    if (!type || !name || !to_id(type, want_type) || !to_id(name, want_name)) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    // Worked out before the lock is taken, because it may read the environment and the registry.
    std::vector<WORD> order = explicit_language ? std::vector<WORD>{} : fallback_languages();
    std::lock_guard<std::mutex> g(images_lock());
    auto it = images().find(resolve(module));
    if (it == images().end()) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    std::vector<const Resource*> candidates;
    // Tells the two failures apart: a type absent from the module and a known type without this
    // name set different errors.
    bool type_seen = false;
    for (const Image& image : it->second)
        for (const auto& r : image.resources) {
            if (!(r->type == want_type))
                continue;
            type_seen = true;
            if (r->name == want_name)
                candidates.push_back(r.get());
        }
    if (candidates.empty()) {
        SetLastError(type_seen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
        return nullptr;
    }
    // Returns the first match, so for duplicates the entry registered earliest wins.
    auto of_language = [&](WORD l) -> const Resource* {
        for (const Resource* r : candidates)
            if (r->language == l)
                return r;
        return nullptr;
    };
    if (explicit_language) {
        if (const Resource* r = of_language(language))
            return r;
        SetLastError(ERROR_RESOURCE_LANG_NOT_FOUND);
        return nullptr;
    }
    for (WORD l : order)
        if (const Resource* r = of_language(l))
            return r;
    // No preferred language exists, but the resource does, so the first one found is better than a
    // failure.
    return candidates.front();
}

struct PhdrSearch {
    HMODULE base = nullptr;
};

} // namespace

extern "C" void winsim_register_resources(const void* image, size_t size) {
    HMODULE module = winsim::ui::module_of(image);
    Image entry;
    entry.start = image;
    // Parsing happens before the lock is taken; only the finished entry is added under it.
    entry.resources = parse_res(static_cast<const BYTE*>(image), size);
    std::lock_guard<std::mutex> g(images_lock());
    images()[module].push_back(std::move(entry));
}

extern "C" void winsim_unregister_resources(const void* image) {
    std::lock_guard<std::mutex> g(images_lock());
    for (auto it = images().begin(); it != images().end(); ++it) {
        auto& list = it->second;
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](const Image& i) { return i.start == image; }),
                   list.end());
        if (list.empty()) {
            // Erasing the map node invalidates it, so the function must return instead of
            // continuing the loop. Dropping the empty list also makes later lookups report that
            // the module has no resource data.
            images().erase(it);
            return;
        }
    }
}

namespace winsim::ui {

HMODULE module_of(const void* addr) {
    Dl_info info;
    if (!dladdr(addr, &info))
        return nullptr;
    return static_cast<HMODULE>(info.dli_fbase);
}

// Computed once and kept. The result has to equal what module_of gives for an address in the
// executable, since that is the key its images are registered under and resolve() uses this value
// for a null module.
HMODULE executable_module() {
    static HMODULE base = [] {
        PhdrSearch search;
        dl_iterate_phdr(
            [](dl_phdr_info* info, size_t, void* data) -> int {
                auto* s = static_cast<PhdrSearch*>(data);
                ElfW(Addr) lowest = ~ElfW(Addr)(0);
                for (int i = 0; i < info->dlpi_phnum; ++i)
                    if (info->dlpi_phdr[i].p_type == PT_LOAD)
                        lowest = std::min(lowest, info->dlpi_phdr[i].p_vaddr);
                // Load offset plus the lowest segment address, rounded down to a 4 KB page. A
                // fixed-address executable has offset 0 and, say, lowest 0x400000, giving
                // 0x400000; a position-independent one usually has lowest 0, so the offset itself
                // is the base.
                s->base =
                    reinterpret_cast<HMODULE>(info->dlpi_addr + (lowest & ~ElfW(Addr)(0xFFF)));
                return 1; // the first object is the executable
            },
            &search);
        return search.base;
    }();
    return base;
}

ResourceData find_resource_data(HMODULE module, LPCWSTR type, LPCWSTR name) {
    const Resource* r = lookup(module, type, name, 0, false);
    if (!r)
        return {};
    return {r->data, r->size};
}

LANGID ui_language() {
    // The environment wins over the registry. Its text is hexadecimal, so "0407" is German; zero,
    // values above 0xFFFF and trailing characters are passed over and the registry is tried next.
    if (const char* env = std::getenv("WINSIM_UI_LANGUAGE"); env && *env) {
        char* end = nullptr;
        unsigned long v = std::strtoul(env, &end, 16);
        if (end && *end == 0 && v > 0 && v <= 0xFFFF)
            return LANGID(v);
    }
    HKEY key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, u"Control Panel\\Desktop", 0, KEY_QUERY_VALUE, &key) ==
        ERROR_SUCCESS) {
        DWORD value = 0, type = 0, size = sizeof(value);
        LONG r = RegQueryValueExW(key, u"UILanguage", nullptr, &type,
                                  reinterpret_cast<BYTE*>(&value), &size);
        RegCloseKey(key);
        if (r == ERROR_SUCCESS && type == REG_DWORD && size == 4 && value > 0 && value <= 0xFFFF)
            return LANGID(value);
    }
    return MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
}

} // namespace winsim::ui

HRSRC WINAPI FindResourceExW(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName, WORD wLanguage) {
    // The neutral language means no preference and selects the fallback order. Any other value
    // must match exactly or the lookup fails.
    bool neutral = wLanguage == MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL);
    const Resource* r = lookup(hModule, lpType, lpName, wLanguage, !neutral);
    return reinterpret_cast<HRSRC>(const_cast<Resource*>(r));
}

HRSRC WINAPI FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType) {
    // Name and type trade places: FindResourceExW takes the type first.
    return FindResourceExW(hModule, lpType, lpName, MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL));
}

HGLOBAL WINAPI LoadResource(HMODULE hModule, HRSRC hResInfo) {
    (void)hModule;
    if (!hResInfo) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // The data of an embedded image stays where it is; the handle is its address.
    return const_cast<BYTE*>(reinterpret_cast<const Resource*>(hResInfo)->data);
}

LPVOID WINAPI LockResource(HGLOBAL hResData) {
    return hResData;
}

DWORD WINAPI SizeofResource(HMODULE hModule, HRSRC hResInfo) {
    (void)hModule;
    if (!hResInfo) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return reinterpret_cast<const Resource*>(hResInfo)->size;
}

int WINAPI LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax) {
    if (!lpBuffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Strings come in blocks of 16: block id / 16 + 1, each string a length and its
    // characters, without a terminator.
    winsim::ui::ResourceData block =
        winsim::ui::find_resource_data(hInstance, RT_STRING, MAKEINTRESOURCEW((uID >> 4) + 1));
    const BYTE* p = block.data;
    const BYTE* end = block.data + block.size;
    const char16_t* text = nullptr;
    WORD length = 0;
    // Strings have varying lengths, so the one wanted is reached by stepping over those before it.
    // A missing block leaves p null and skips the loop; a block that ends too soon sets p to null.
    for (UINT i = 0; p && i <= (uID & 15); ++i) {
        if (end - p < 2) {
            p = nullptr;
            break;
        }
        length = WORD(p[0] | p[1] << 8);
        if (size_t(end - p - 2) < size_t(length) * 2) {
            p = nullptr;
            break;
        }
        text = reinterpret_cast<const char16_t*>(p + 2);
        p += 2 + size_t(length) * 2;
    }
    // A zero length marks an unused slot, so an empty string counts as not found. When the block
    // itself is missing, the lookup has already set the error and it is left as it is.
    if (!p || length == 0) {
        if (cchBufferMax > 0)
            lpBuffer[0] = 0;
        if (block.data)
            SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return 0;
    }
    if (cchBufferMax == 0) {
        // A pointer to the string in the resource itself, which is not terminated.
        *reinterpret_cast<const char16_t**>(lpBuffer) = text;
        return length;
    }
    // Room is kept for the terminator and longer text is cut: "Hello" into a buffer of 4 stores
    // "Hel" and returns 3.
    int n = std::min<int>(length, cchBufferMax - 1);
    std::memcpy(lpBuffer, text, size_t(n) * sizeof(WCHAR));
    lpBuffer[n] = 0;
    return n;
}

LANGID WINAPI GetUserDefaultUILanguage(void) {
    return winsim::ui::ui_language();
}
