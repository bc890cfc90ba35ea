// Presence of devices, the property change log and the restart hooks.
#include "platform/src/devices/device_tree.h"

#include "platform/src/core/machine_root.h"
#include "platform/src/core/utf.h"
#include "platform/src/devices/root_file.h"
#include "platform/src/files/paths.h"

#include <map>
#include <mutex>

using namespace winsim::devices;

namespace winsim {
namespace {

constexpr char kPresent[] = "devices/present.txt";
constexpr char kPresentLock[] = "devices/present.lock";
constexpr char kChanges[] = "devices/property_changes.log";

// The restart hooks of this process. Ids start at 1 and rise, and the map is ordered by id, so
// hooks run in the order they were added.
struct Hooks {
    std::mutex lock;
    int next = 1;
    std::map<int, DeviceRestartHook> hooks;
};

Hooks& hooks() {
    // Never deleted, so hooks can still be removed while static objects are destroyed at exit.
    static Hooks* h = new Hooks;
    return *h;
}

} // namespace

std::vector<std::u16string> present_devices() {
    std::string text;
    std::vector<std::u16string> out;
    // A file that cannot be read counts as no device present.
    if (!read_root_text(kPresent, &text))
        return out;
    for (std::string_view line : split_lines(text))
        out.push_back(utf8_to_utf16(line));
    return out;
}

// Reads the file on each call, so changes made by other processes are seen.
bool device_present(std::u16string_view instance_id) {
    for (const std::u16string& id : present_devices())
        if (equal_ignore_case(id, instance_id))
            return true;
    return false;
}

void set_device_present(std::u16string_view instance_id, bool present) {
    // Covers the read and the write, so two processes changing the list do not undo each other.
    RootLock lock(kPresentLock);
    std::vector<std::u16string> ids = present_devices();
    // Removing the id first keeps it from being listed twice; marking a present device again moves
    // it to the end with the new spelling.
    std::erase_if(ids,
                  [&](const std::u16string& id) { return equal_ignore_case(id, instance_id); });
    if (present)
        ids.emplace_back(instance_id);
    std::string text;
    for (const std::u16string& id : ids)
        text += utf16_to_utf8(id) + "\n";
    write_root_text(kPresent, text);
}

std::string property_change_log_file() {
    return root_path(kChanges);
}

std::vector<PropertyChange> property_changes() {
    std::vector<PropertyChange> out;
    std::string text;
    if (!read_root_text(kChanges, &text))
        return out;
    for (std::string_view line : split_lines(text)) {
        std::vector<std::u16string> f = split_fields(line);
        // Lines without exactly five fields are skipped.
        if (f.size() != 5)
            continue;
        auto number = [](const std::u16string& s) {
            return static_cast<DWORD>(std::stoul(utf16_to_utf8(s)));
        };
        out.push_back({f[0], number(f[1]), number(f[2]), number(f[3]), f[4] == u"restarted"});
    }
    return out;
}

// Counts over the whole log; changes logged while the device was absent do not count.
DWORD device_restart_count(std::u16string_view instance_id) {
    DWORD n = 0;
    for (const PropertyChange& c : property_changes())
        if (c.restarted && equal_ignore_case(c.instance_id, instance_id))
            ++n;
    return n;
}

int add_device_restart_hook(DeviceRestartHook hook) {
    Hooks& h = hooks();
    std::lock_guard<std::mutex> g(h.lock);
    int id = h.next++;
    h.hooks.emplace(id, std::move(hook));
    return id;
}

// An unknown id is ignored. A restart that has already copied the hooks may still call the removed
// one.
void remove_device_restart_hook(int id) {
    Hooks& h = hooks();
    std::lock_guard<std::mutex> g(h.lock);
    h.hooks.erase(id);
}

namespace devices {

// Logs one property change and restarts the device when it is present. Called by the class
// installer without any lock of the devices area held, so a hook may call back.
bool record_property_change(const std::u16string& instance_id, DWORD state_change, DWORD scope,
                            DWORD hw_profile) {
    // Decided once, so the log line and the calls below agree even if presence changes meanwhile.
    const bool restart = device_present(instance_id);
    std::vector<std::u16string> fields{instance_id, utf8_to_utf16(std::to_string(state_change)),
                                       utf8_to_utf16(std::to_string(scope)),
                                       utf8_to_utf16(std::to_string(hw_profile)),
                                       restart ? u"restarted" : u"not present"};
    // Logged before any hook runs, so a hook that reads the log finds this change; if logging
    // fails, no hook is called.
    if (!append_root_line(kChanges, join_fields(fields)))
        return false;
    if (restart) {
        // The hooks are copied under the lock and called after it is released: the mutex is not
        // recursive, so a hook that adds or removes hooks would otherwise deadlock.
        std::vector<DeviceRestartHook> to_call;
        {
            Hooks& h = hooks();
            std::lock_guard<std::mutex> g(h.lock);
            for (auto& [id, hook] : h.hooks)
                to_call.push_back(hook);
        }
        for (auto& hook : to_call)
            hook(instance_id);
    }
    return true;
}

} // namespace devices
} // namespace winsim
