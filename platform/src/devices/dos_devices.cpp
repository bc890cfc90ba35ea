// The MS-DOS device name table of the machine root, and the routing of "\\.\NAME" opens
// through it to the opener of the name's target.
#include "platform/src/devices/device_tree.h"
#include "platform/src/devices/root_file.h"
#include "platform/src/files/paths.h"

#include <mutex>

using namespace winsim;
using namespace winsim::devices;

namespace {

constexpr char kTable[] = "devices/dos_devices.txt";
constexpr char kTableLock[] = "devices/dos_devices.lock";

// One name and its targets, the most recent first (the one that is in effect).
struct DosName {
    std::u16string name;
    std::vector<std::u16string> targets;
};
using Table = std::vector<DosName>;

// Lines of the name followed by its targets. Writes replace the file as one step, so a
// reader needs no lock.
bool load(Table* table) {
    table->clear();
    std::string text;
    if (!read_root_text(kTable, &text))
        return false;
    for (std::string_view line : split_lines(text)) {
        std::vector<std::u16string> fields = split_fields(line);
        if (fields.size() < 2)
            continue;
        DosName n{fields[0], {}};
        n.targets.assign(fields.begin() + 1, fields.end());
        table->push_back(std::move(n));
    }
    return true;
}

bool save(const Table& table) {
    std::string text;
    for (const DosName& n : table) {
        std::vector<std::u16string> fields{n.name};
        fields.insert(fields.end(), n.targets.begin(), n.targets.end());
        text += join_fields(fields) + "\n";
    }
    return write_root_text(kTable, text);
}

Table::iterator find(Table& table, std::u16string_view name) {
    for (auto it = table.begin(); it != table.end(); ++it)
        if (equal_ignore_case(it->name, name))
            return it;
    return table.end();
}

struct TargetEntry {
    std::u16string key;
    bool prefix;
    DeviceOpener opener;
};

struct Targets {
    std::mutex lock;
    std::vector<TargetEntry> entries;
};

Targets& targets() {
    static Targets* t = new Targets; // openers may be used while the process exits
    return *t;
}

void add_target(const std::u16string& key, bool prefix, DeviceOpener opener) {
    register_dos_devices();
    Targets& t = targets();
    std::lock_guard<std::mutex> g(t.lock);
    for (auto& e : t.entries)
        if (e.prefix == prefix && equal_ignore_case(e.key, key)) {
            e.opener = std::move(opener);
            return;
        }
    t.entries.push_back({key, prefix, std::move(opener)});
}

DeviceOpener target_opener(const std::u16string& target) {
    Targets& t = targets();
    std::lock_guard<std::mutex> g(t.lock);
    const TargetEntry* best = nullptr;
    for (const auto& e : t.entries) {
        if (!e.prefix && equal_ignore_case(e.key, target))
            return e.opener;
        if (e.prefix && starts_with_ignore_case(target, e.key) &&
            (!best || e.key.size() > best->key.size()))
            best = &e;
    }
    return best ? best->opener : DeviceOpener();
}

std::shared_ptr<Object> open_through_table(const DeviceOpen& request, DWORD* error) {
    Table table;
    if (!load(&table)) {
        *error = ERROR_GEN_FAILURE;
        return nullptr;
    }
    auto it = find(table, request.name);
    DeviceOpener opener;
    if (it != table.end())
        opener = target_opener(it->targets.front());
    if (!opener) {
        *error = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    DeviceOpen forwarded = request;
    forwarded.name = it->targets.front();
    return opener(forwarded, error);
}

size_t length(const WCHAR* s) {
    return std::char_traits<char16_t>::length(s);
}

BOOL fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

} // namespace

void winsim::register_device_target(const std::u16string& target, DeviceOpener opener) {
    add_target(target, false, std::move(opener));
}

void winsim::register_device_target_prefix(const std::u16string& prefix, DeviceOpener opener) {
    add_target(prefix, true, std::move(opener));
}

void winsim::unregister_device_target(const std::u16string& key) {
    Targets& t = targets();
    std::lock_guard<std::mutex> g(t.lock);
    std::erase_if(t.entries, [&](const TargetEntry& e) { return equal_ignore_case(e.key, key); });
}

void winsim::register_dos_devices() {
    static std::once_flag once;
    // The registration may be the process's first device call, which registers the built-in
    // devices, and they register their targets (the serial ports) through here again.
    static thread_local bool registering = false;
    if (registering)
        return;
    // The empty prefix: names that an exact or longer registration claims ("KRVioCtl",
    // "Pipe\") never get here.
    std::call_once(once, [] {
        registering = true;
        register_device_prefix(u"", open_through_table);
        registering = false;
    });
}

BOOL WINAPI DefineDosDeviceW(DWORD dwFlags, LPCWSTR lpDeviceName, LPCWSTR lpTargetPath) {
    register_dos_devices();
    constexpr DWORD kKnown = DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION |
                             DDD_EXACT_MATCH_ON_REMOVE | DDD_NO_BROADCAST_SYSTEM;
    if (dwFlags & ~kKnown)
        return fail(dwFlags & ~(kKnown | 0x10u) ? ERROR_INVALID_PARAMETER
                                                : ERROR_CALL_NOT_IMPLEMENTED);
    if (!lpDeviceName || !*lpDeviceName || lpDeviceName[length(lpDeviceName) - 1] == u'\\')
        return fail(ERROR_INVALID_PARAMETER);
    const bool remove = dwFlags & DDD_REMOVE_DEFINITION;
    const bool has_target = lpTargetPath && *lpTargetPath;
    if (!remove && !has_target)
        return fail(ERROR_INVALID_PARAMETER);
    // An MS-DOS path becomes the object path Windows makes of it.
    std::u16string target;
    if (has_target)
        target = (dwFlags & DDD_RAW_TARGET_PATH) ? std::u16string(lpTargetPath)
                                                 : u"\\??\\" + std::u16string(lpTargetPath);

    RootLock lock(kTableLock);
    if (!lock.ok())
        return fail(lock.error());
    Table table;
    if (!load(&table))
        return fail(ERROR_GEN_FAILURE);
    auto it = find(table, lpDeviceName);
    if (!remove) {
        if (it == table.end())
            table.push_back({lpDeviceName, {target}});
        else
            it->targets.insert(it->targets.begin(), target);
    } else {
        if (it == table.end())
            return fail(ERROR_FILE_NOT_FOUND);
        auto& list = it->targets;
        auto match = list.begin(); // no target: the one in effect
        if (has_target) {
            const bool exact = dwFlags & DDD_EXACT_MATCH_ON_REMOVE;
            for (; match != list.end(); ++match)
                if (exact ? equal_ignore_case(*match, target)
                          : starts_with_ignore_case(*match, target))
                    break;
            if (match == list.end())
                return fail(ERROR_FILE_NOT_FOUND);
        }
        list.erase(match);
        if (list.empty())
            table.erase(it);
    }
    if (!save(table))
        return fail(ERROR_GEN_FAILURE);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

DWORD WINAPI QueryDosDeviceW(LPCWSTR lpDeviceName, LPWSTR lpTargetPath, DWORD ucchMax) {
    register_dos_devices();
    Table table;
    if (!load(&table)) {
        SetLastError(ERROR_GEN_FAILURE);
        return 0;
    }
    // A list of strings, each with its NUL, and one more NUL at the end.
    std::u16string list;
    if (!lpDeviceName) {
        for (const DosName& n : table)
            list += n.name + u'\0';
    } else {
        auto it = find(table, lpDeviceName);
        if (it == table.end()) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return 0;
        }
        for (const std::u16string& t : it->targets)
            list += t + u'\0';
    }
    list += u'\0';
    if (list.size() == 1)
        list += u'\0'; // an empty list still ends in two NULs, for callers that scan for them
    if (!lpTargetPath || list.size() > ucchMax) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    list.copy(lpTargetPath, list.size());
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(list.size());
}
