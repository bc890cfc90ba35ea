#include "platform/src/files/devices.h"

#include "platform/src/files/paths.h"
#include "platform/src/kdriver/control_device.h"

#include <mutex>
#include <vector>

namespace winsim {
namespace {

struct Entry {
    std::u16string key;
    bool prefix;
    DeviceOpener opener;
};

struct Registry {
    std::mutex lock;
    std::vector<Entry> entries;
};

Registry& registry() {
    static Registry* r = new Registry; // openers may be used while the process exits
    return *r;
}

// The built-in devices are registered on the registry's first use, so a registration made
// later (a test's stand-in driver) replaces them rather than the other way round.
Registry& registry_with_builtins() {
    static std::once_flag builtin;
    static thread_local bool registering = false; // the built-ins register through add()
    if (!registering)
        std::call_once(builtin, [] {
            registering = true;
            register_pipe_devices();
            register_control_device();
            registering = false;
        });
    return registry();
}

void add(const std::u16string& key, bool prefix, DeviceOpener opener) {
    Registry& r = registry_with_builtins();
    std::lock_guard<std::mutex> g(r.lock);
    for (auto& e : r.entries)
        if (e.prefix == prefix && equal_ignore_case(e.key, key)) {
            e.opener = std::move(opener);
            return;
        }
    r.entries.push_back({key, prefix, std::move(opener)});
}

} // namespace

void register_device(const std::u16string& name, DeviceOpener opener) {
    add(name, false, std::move(opener));
}

void register_device_prefix(const std::u16string& prefix, DeviceOpener opener) {
    add(prefix, true, std::move(opener));
}

void unregister_device(const std::u16string& key) {
    Registry& r = registry_with_builtins();
    std::lock_guard<std::mutex> g(r.lock);
    std::erase_if(r.entries, [&](const Entry& e) { return equal_ignore_case(e.key, key); });
}

HANDLE open_device(const DeviceOpen& request) {
    DeviceOpener opener;
    {
        Registry& r = registry_with_builtins();
        std::lock_guard<std::mutex> g(r.lock);
        const Entry* best = nullptr;
        for (const auto& e : r.entries) {
            if (!e.prefix && equal_ignore_case(e.key, request.name)) {
                best = &e;
                break;
            }
            if (e.prefix && starts_with_ignore_case(request.name, e.key) &&
                (!best || (best->prefix && e.key.size() > best->key.size())))
                best = &e;
        }
        if (best)
            opener = best->opener;
    }
    if (!opener) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // Called outside the registry lock: an opener may block (a pipe client) or register.
    DWORD error = ERROR_FILE_NOT_FOUND;
    std::shared_ptr<Object> obj = opener(request, &error);
    if (!obj) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE h = insert_handle(std::move(obj), request.access);
    if (!h)
        return INVALID_HANDLE_VALUE;
    SetLastError(ERROR_SUCCESS);
    return h;
}

} // namespace winsim
