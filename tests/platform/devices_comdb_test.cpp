// The COM port name database: its registry image, the two usage reports, claims and
// releases, and claims by two processes at once.
#include "platform/src/core/machine_root.h"
#include "platform/win32.h"
#include "support.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <unistd.h>

namespace {

using testsupport::FreshRoot;
using Bytes = std::vector<BYTE>;

constexpr char16_t kArbiter[] = u"SYSTEM\\CurrentControlSet\\Control\\COM Name Arbiter";

// Replaces the whole value, creating the key if needed. A failed ASSERT leaves only this helper;
// the calling test goes on.
void write_image(const Bytes& image) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kArbiter, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, u"ComDB", 0, REG_BINARY, image.data(),
                             static_cast<DWORD>(image.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// Returns an empty vector if the key or the value cannot be read, which a test can take as "never
// written". Values over 1024 bytes do not fit the buffer and also come back empty. If the key
// cannot be opened, type is left untouched.
Bytes read_image(DWORD* type = nullptr) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kArbiter, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return {};
    Bytes data(1024);
    DWORD size = static_cast<DWORD>(data.size()), t = 0;
    LONG r = RegQueryValueExW(key, u"ComDB", nullptr, &t, data.data(), &size);
    RegCloseKey(key);
    if (type)
        *type = t;
    data.resize(r == ERROR_SUCCESS ? size : 0);
    return data;
}

// An image with the given ports claimed.
Bytes image_with(std::initializer_list<int> ports, size_t bytes = 32) {
    // Port n is bit (n - 1) % 8 of byte (n - 1) / 8, lowest bit first: COM9 is bit 0 of byte 1,
    // COM200 is bit 7 of byte 24. The default 32 bytes hold 256 ports; a port must lie between 1
    // and bytes * 8, as nothing here checks it.
    Bytes image(bytes, 0);
    for (int n : ports)
        image[(n - 1) / 8] |= static_cast<BYTE>(1 << ((n - 1) % 8));
    return image;
}

class ComDb : public FreshRoot {
  protected:
    // The database is opened after the fresh root is set up and closed before that root is torn
    // down.
    void SetUp() override {
        FreshRoot::SetUp();
        ASSERT_EQ(ComDBOpen(&db_), ERROR_SUCCESS);
        ASSERT_NE(db_, HCOMDB_INVALID_HANDLE_VALUE);
    }
    void TearDown() override {
        EXPECT_EQ(ComDBClose(db_), ERROR_SUCCESS);
        FreshRoot::TearDown();
    }
    HCOMDB db_ = HCOMDB_INVALID_HANDLE_VALUE;
};

TEST_F(ComDb, AnEmptyMachineHas256FreePorts) {
    DWORD ports = 0;
    // With no buffer and size 0 the call reports just the number of ports through the last
    // argument.
    EXPECT_EQ(ComDBGetCurrentPortUsage(db_, nullptr, 0, CDB_REPORT_BYTES, &ports), ERROR_SUCCESS);
    EXPECT_EQ(ports, 256u);
    // Filled with a value that is not a valid report, so the zeros expected below must have been
    // written by the call.
    Bytes bytes(256, 0xEE);
    EXPECT_EQ(ComDBGetCurrentPortUsage(db_, bytes.data(), 256, CDB_REPORT_BYTES, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(bytes, Bytes(256, 0));
}

TEST_F(ComDb, ReportsInBitsAndBytes) {
    write_image(image_with({1, 3, 8, 9, 200, 256}));
    // The reported count is the smaller of what the buffer can describe and the database size. In
    // bits, 2 bytes describe 16 ports and 40 bytes still give 256; in bytes, a buffer of 10 gives
    // 10.
    struct Case {
        const char* what;
        ULONG type;
        DWORD buffer;
        DWORD reported;
    } cases[] = {
        {"bits, the whole database", CDB_REPORT_BITS, 32, 256},
        {"bits, a larger buffer", CDB_REPORT_BITS, 40, 256},
        {"bits, two bytes", CDB_REPORT_BITS, 2, 16},
        {"bytes, one per port", CDB_REPORT_BYTES, 256, 256},
        {"bytes, a larger buffer", CDB_REPORT_BYTES, 300, 256},
        {"bytes, the first ten", CDB_REPORT_BYTES, 10, 10},
    };
    const Bytes image = image_with({1, 3, 8, 9, 200, 256});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Four extra bytes lie beyond the size given to the call; the last of them must still be
        // 0xEE afterwards.
        Bytes buf(c.buffer + 4, 0xEE);
        DWORD reported = 0;
        ASSERT_EQ(ComDBGetCurrentPortUsage(db_, buf.data(), c.buffer, c.type, &reported),
                  ERROR_SUCCESS);
        EXPECT_EQ(reported, c.reported);
        // Compares just the ports the call says it reported, reading each by the layout of the
        // requested type and checking it against the bit in the image.
        for (DWORD port = 1; port <= reported; ++port) {
            const bool claimed = image[(port - 1) / 8] & (1 << ((port - 1) % 8));
            const bool shown = c.type == CDB_REPORT_BITS
                                   ? (buf[(port - 1) / 8] & (1 << ((port - 1) % 8))) != 0
                                   : buf[port - 1] == 1;
            EXPECT_EQ(shown, claimed) << "COM" << port;
            if (c.type == CDB_REPORT_BYTES) {
                // A byte report holds 0 or 1. The comparison above would take another nonzero
                // value for a free port, so this catches it.
                EXPECT_LE(buf[port - 1], 1) << "COM" << port;
            }
        }
        EXPECT_EQ(buf[c.buffer + 3], 0xEE) << "nothing past the buffer";
    }
}

TEST_F(ComDb, ClaimsAndReleasesChangeTheImageBit) {
    write_image(image_with({5}));
    // Starts as neither TRUE nor FALSE, so the check below shows that the claim wrote it.
    BOOL forced = 7;
    EXPECT_EQ(ComDBClaimPort(db_, 4, FALSE, &forced), ERROR_SUCCESS);
    EXPECT_EQ(forced, FALSE);
    // COM4 is bit 3 and COM5 bit 4, so byte 0 goes from 0x10 to 0x18 and the other bytes stay as
    // they were.
    EXPECT_EQ(read_image(), image_with({4, 5}));

    EXPECT_EQ(ComDBClaimPort(db_, 5, FALSE, &forced), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(ComDBClaimPort(db_, 5, FALSE, nullptr), ERROR_SHARING_VIOLATION);
    // Forcing succeeds on a claimed port and reports that force was needed. The claim of COM256
    // below also passes TRUE but finds the port free, so it reports FALSE.
    EXPECT_EQ(ComDBClaimPort(db_, 5, TRUE, &forced), ERROR_SUCCESS);
    EXPECT_EQ(forced, TRUE);
    EXPECT_EQ(ComDBClaimPort(db_, 256, TRUE, &forced), ERROR_SUCCESS);
    EXPECT_EQ(forced, FALSE) << "a free port needs no force";

    EXPECT_EQ(ComDBReleasePort(db_, 5), ERROR_SUCCESS);
    EXPECT_EQ(ComDBReleasePort(db_, 6), ERROR_SUCCESS) << "releasing a free port";
    DWORD type = 0;
    // What remains is COM4, 0x08 in byte 0, and COM256, 0x80 in byte 31. One release frees COM5
    // although it was claimed again by force.
    EXPECT_EQ(read_image(&type), image_with({4, 256}));
    EXPECT_EQ(type, REG_BINARY);
}

TEST_F(ComDb, NumbersOutsideTheDatabaseAndBadArguments) {
    // Opened and closed at once to get a handle value that was once valid, as opposed to
    // HCOMDB_INVALID_HANDLE_VALUE.
    HCOMDB closed = HCOMDB_INVALID_HANDLE_VALUE;
    ASSERT_EQ(ComDBOpen(&closed), ERROR_SUCCESS);
    ASSERT_EQ(ComDBClose(closed), ERROR_SUCCESS);
    BYTE buf[32];
    DWORD n = 0;
    // The calls run while the table is being initialised, in the order listed; the loop below only
    // compares the stored results.
    struct Case {
        const char* what;
        LONG result;
    } cases[] = {
        {"claim COM0", ComDBClaimPort(db_, 0, FALSE, nullptr)},
        {"claim COM257", ComDBClaimPort(db_, 257, TRUE, nullptr)},
        {"release COM0", ComDBReleasePort(db_, 0)},
        {"release COM257", ComDBReleasePort(db_, 257)},
        {"claim, closed handle", ComDBClaimPort(closed, 3, FALSE, nullptr)},
        {"release, invalid handle", ComDBReleasePort(HCOMDB_INVALID_HANDLE_VALUE, 3)},
        {"report, closed handle", ComDBGetCurrentPortUsage(closed, buf, 32, CDB_REPORT_BITS, &n)},
        {"report, no buffer and no count",
         ComDBGetCurrentPortUsage(db_, nullptr, 0, CDB_REPORT_BITS, nullptr)},
        {"report, unknown type", ComDBGetCurrentPortUsage(db_, buf, 32, 2, &n)},
        {"close twice", ComDBClose(closed)},
        {"open without an out handle", ComDBOpen(nullptr)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.result, ERROR_INVALID_PARAMETER) << c.what;
    EXPECT_EQ(read_image(), Bytes{}) << "nothing was written";
}

TEST_F(ComDb, ALongerImageArbitratesMorePorts) {
    // The size of the image sets the limit: 128 bytes give 1024 ports, so COM1024 can be claimed
    // and COM1025 is out of range.
    write_image(image_with({1000}, 128));
    DWORD ports = 0;
    EXPECT_EQ(ComDBGetCurrentPortUsage(db_, nullptr, 0, CDB_REPORT_BITS, &ports), ERROR_SUCCESS);
    EXPECT_EQ(ports, 1024u);
    EXPECT_EQ(ComDBClaimPort(db_, 1000, FALSE, nullptr), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(ComDBClaimPort(db_, 1024, FALSE, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(ComDBClaimPort(db_, 1025, FALSE, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(read_image(), image_with({1000, 1024}, 128));
}

TEST_F(ComDb, AShortImageCountsAs256PortsAndIsWrittenBackWhole) {
    // Four bytes cover 32 ports. The ports beyond them count as free, and claiming COM100, bit 3
    // of byte 12, makes the stored image grow to the full 32 bytes.
    write_image(image_with({2}, 4));
    BYTE bytes[256];
    DWORD reported = 0;
    ASSERT_EQ(ComDBGetCurrentPortUsage(db_, bytes, 256, CDB_REPORT_BYTES, &reported),
              ERROR_SUCCESS);
    EXPECT_EQ(reported, 256u);
    EXPECT_EQ(bytes[1], 1);
    EXPECT_EQ(ComDBClaimPort(db_, 100, FALSE, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(read_image(), image_with({2, 100}));
}

// Claims every port from 1 to 256 once, as the service does (open, claim, close), and
// writes the numbers it won to the file named by args[0] in the machine root.
constexpr int kPorts = 256;

// Returns 2 if the database cannot be opened and 3 on an unexpected claim error. Losing a port to
// another process is a normal result and is just not recorded.
int claim_all(const std::string& out_name) {
    // Start together with the others, so the claims overlap.
    std::string go = winsim::root_path("go");
    while (access(go.c_str(), F_OK) != 0)
        usleep(100);
    std::ostringstream won;
    for (int n = 1; n <= kPorts; ++n) {
        HCOMDB db = HCOMDB_INVALID_HANDLE_VALUE;
        if (ComDBOpen(&db) != ERROR_SUCCESS)
            return 2;
        LONG r = ComDBClaimPort(db, static_cast<DWORD>(n), FALSE, nullptr);
        ComDBClose(db);
        if (r == ERROR_SUCCESS)
            won << n << "\n";
        else if (r != ERROR_SHARING_VIOLATION)
            return 3;
    }
    // The temporary stream is closed at the end of this statement, so the list is complete on disk
    // before the process exits and the parent reads it.
    std::ofstream(winsim::root_path(out_name)) << won.str();
    return 0;
}

TEST_CHILD(claim_all) {
    return claim_all(args.at(0));
}

// A missing file gives an empty list, which the parent then sees as ports that nobody won.
std::vector<int> numbers_in(const std::string& rel) {
    std::ifstream in(winsim::root_path(rel));
    std::vector<int> out;
    for (int n; in >> n;)
        out.push_back(n);
    return out;
}

TEST_F(ComDb, ProcessesClaimingTogetherNeverBothGetAPort) {
    constexpr int kRounds = 3;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        write_image(Bytes(32, 0));
        // Must happen before the children are spawned: a file left from the previous round would
        // let them start at once, without waiting for each other.
        std::remove(winsim::root_path("go").c_str());
        std::vector<pid_t> children;
        for (int c = 0; c < 3; ++c)
            children.push_back(testsupport::spawn_child("claim_all", {"won" + std::to_string(c)}));
        std::ofstream(winsim::root_path("go")) << "go";
        for (pid_t pid : children)
            ASSERT_EQ(testsupport::wait_child(pid, 60000), 0);

        // A multiset keeps duplicates, so a port won by two processes shows up as a count of 2 and
        // a port won by none as 0.
        std::multiset<int> all;
        for (int c = 0; c < 3; ++c)
            for (int n : numbers_in("won" + std::to_string(c)))
                all.insert(n);
        EXPECT_EQ(all.size(), static_cast<size_t>(kPorts)) << "every port won exactly once";
        for (int n = 1; n <= kPorts; ++n)
            EXPECT_EQ(all.count(n), 1u) << "COM" << n;
        // All 256 bits must be set. A process that wrote back an outdated image would have cleared
        // the claims of another.
        EXPECT_EQ(read_image(), Bytes(32, 0xFF));
    }
}

} // namespace
