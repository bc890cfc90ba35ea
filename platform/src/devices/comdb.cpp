// The COM port name database of the Ports class installer, over its registry image.
#include "platform/src/devices/root_file.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <vector>

using namespace winsim::devices;

namespace {

constexpr char16_t kArbiter[] = u"SYSTEM\\CurrentControlSet\\Control\\COM Name Arbiter";
constexpr char16_t kValue[] = u"ComDB";
// Serialises read-modify-write of the image between processes: the registry takes its file
// lock for one call at a time only.
constexpr char kLock[] = "devices/comdb.lock";
// One bit stands for one port, so 256 ports take 32 bytes.
constexpr size_t kMinBytes = COMDB_MIN_PORTS_ARBITRATED / 8;
constexpr size_t kMaxBytes = COMDB_MAX_PORTS_ARBITRATED / 8;

// Carries no data: its address serves as the handle value, and the port state lives in the
// registry.
struct Database {};

// The handles opened in this process and not yet closed; lock guards the set.
struct Open {
    std::mutex lock;
    std::set<Database*> live;
};

Open& open_set() {
    // Never deleted, so it stays usable while static objects are destroyed at exit.
    static Open* o = new Open;
    return *o;
}

// Compares the pointer value only and does not dereference it, so an unknown handle is refused
// without touching its memory.
bool valid(HCOMDB h) {
    Open& o = open_set();
    std::lock_guard<std::mutex> g(o.lock);
    return o.live.count(reinterpret_cast<Database*>(h)) != 0;
}

// The image, at least 256 ports long; a missing value or key is an empty database.
LONG read_image(std::vector<BYTE>* image) {
    // Starts as all ports free, which is what the caller gets when the key or value is missing.
    image->assign(kMinBytes, 0);
    HKEY key = nullptr;
    LONG r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kArbiter, 0, KEY_QUERY_VALUE, &key);
    if (r == ERROR_FILE_NOT_FOUND)
        return ERROR_SUCCESS;
    if (r != ERROR_SUCCESS)
        return ERROR_NOT_CONNECTED;
    DWORD size = 0;
    // The first query asks only for the size, the second fetches the data.
    r = RegQueryValueExW(key, kValue, nullptr, nullptr, nullptr, &size);
    if (r == ERROR_SUCCESS && size > 0) {
        std::vector<BYTE> data(size);
        r = RegQueryValueExW(key, kValue, nullptr, nullptr, data.data(), &size);
        // Bytes past the maximum are dropped. A value shorter than the minimum keeps the zero
        // tail: 10 stored bytes fill the first 10 of 32.
        data.resize(std::min<size_t>(size, kMaxBytes));
        if (r == ERROR_SUCCESS && data.size() > image->size())
            image->resize(data.size(), 0);
        std::copy(data.begin(), data.end(), image->begin());
    }
    RegCloseKey(key);
    return r == ERROR_SUCCESS || r == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : ERROR_NOT_CONNECTED;
}

// Replaces the whole value, creating the key if needed. The caller holds the RootLock from before
// its read.
LONG write_image(const std::vector<BYTE>& image) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kArbiter, 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return ERROR_CANTWRITE;
    LONG r =
        RegSetValueExW(key, kValue, 0, REG_BINARY, image.data(), static_cast<DWORD>(image.size()));
    RegCloseKey(key);
    return r == ERROR_SUCCESS ? ERROR_SUCCESS : ERROR_CANTWRITE;
}

// Ports count from 1 and the lowest bit comes first: port 10 is bit 1 of byte 1. The port must lie
// between 1 and image.size() * 8.
bool claimed(const std::vector<BYTE>& image, DWORD port) {
    return image[(port - 1) / 8] & (1u << ((port - 1) % 8));
}

// Sets or clears the bit of a port as one step for every process.
LONG change(HCOMDB h, DWORD port, bool claim, bool force, PBOOL forced) {
    // Set before any check, so the caller finds a defined value on failure too.
    if (forced)
        *forced = FALSE;
    if (!valid(h) || port == 0)
        return ERROR_INVALID_PARAMETER;
    // Held until return, over both the read and the write; otherwise two processes could start
    // from the same image and one change would be lost.
    RootLock lock(kLock);
    if (!lock.ok())
        return ERROR_NOT_CONNECTED;
    std::vector<BYTE> image;
    if (LONG r = read_image(&image))
        return r;
    // The image does not grow to fit: with 32 bytes, port 257 is refused.
    if (port > image.size() * 8)
        return ERROR_INVALID_PARAMETER;
    const bool was = claimed(image, port);
    // A claimed port can only be claimed again by force. The bit is already set, so nothing is
    // written and only the forced flag tells the caller.
    if (claim && was) {
        if (!force)
            return ERROR_SHARING_VIOLATION;
        if (forced)
            *forced = TRUE;
        return ERROR_SUCCESS;
    }
    // Only the release of a free port gets here with equal values; it succeeds without a write.
    if (claim == was)
        return ERROR_SUCCESS;
    // The bit is known to differ from the wanted state, so flipping it serves both claim and
    // release.
    image[(port - 1) / 8] ^= static_cast<BYTE>(1u << ((port - 1) % 8));
    return write_image(image);
}

} // namespace

LONG WINAPI ComDBOpen(PHCOMDB PHComDB) {
    if (!PHComDB)
        return ERROR_INVALID_PARAMETER;
    *PHComDB = HCOMDB_INVALID_HANDLE_VALUE;
    // Opened only to find out now whether this process may create and write the key; later calls
    // open it again.
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kArbiter, 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return ERROR_ACCESS_DENIED;
    RegCloseKey(key);
    Database* db = new Database;
    Open& o = open_set();
    std::lock_guard<std::mutex> g(o.lock);
    o.live.insert(db);
    *PHComDB = reinterpret_cast<HCOMDB>(db);
    return ERROR_SUCCESS;
}

LONG WINAPI ComDBClose(HCOMDB HComDB) {
    Open& o = open_set();
    // One lock covers the search and the removal, so two closes of the same handle cannot both
    // delete it.
    std::lock_guard<std::mutex> g(o.lock);
    auto it = o.live.find(reinterpret_cast<Database*>(HComDB));
    if (it == o.live.end())
        return ERROR_INVALID_PARAMETER;
    delete *it;
    o.live.erase(it);
    return ERROR_SUCCESS;
}

LONG WINAPI ComDBGetCurrentPortUsage(HCOMDB HComDB, PBYTE Buffer, DWORD BufferSize,
                                     ULONG ReportType, LPDWORD MaxPortsReported) {
    if (!valid(HComDB) || (!Buffer && !MaxPortsReported))
        return ERROR_INVALID_PARAMETER;
    if (Buffer && ReportType != CDB_REPORT_BITS && ReportType != CDB_REPORT_BYTES)
        return ERROR_INVALID_PARAMETER;
    std::vector<BYTE> image;
    if (LONG r = read_image(&image))
        return r;
    const DWORD ports = static_cast<DWORD>(image.size() * 8);
    // Without a buffer the call only reports how many ports the database covers.
    if (!Buffer) {
        *MaxPortsReported = ports;
        return ERROR_SUCCESS;
    }
    DWORD reported = 0;
    if (ReportType == CDB_REPORT_BITS) {
        // Eight ports per byte: a 4-byte buffer receives ports 1 to 32.
        DWORD bytes = std::min<DWORD>(BufferSize, static_cast<DWORD>(image.size()));
        std::copy(image.begin(), image.begin() + bytes, Buffer);
        reported = bytes * 8;
    } else {
        // One byte per port: a 4-byte buffer receives ports 1 to 4.
        reported = std::min(BufferSize, ports);
        for (DWORD i = 0; i < reported; ++i)
            Buffer[i] = claimed(image, i + 1) ? 1 : 0;
    }
    if (MaxPortsReported)
        *MaxPortsReported = reported;
    return ERROR_SUCCESS;
}

LONG WINAPI ComDBClaimPort(HCOMDB HComDB, DWORD ComNumber, BOOL ForceClaim, PBOOL Forced) {
    return change(HComDB, ComNumber, true, ForceClaim != FALSE, Forced);
}

// Releasing a port that is already free succeeds.
LONG WINAPI ComDBReleasePort(HCOMDB HComDB, DWORD ComNumber) {
    return change(HComDB, ComNumber, false, false, nullptr);
}
