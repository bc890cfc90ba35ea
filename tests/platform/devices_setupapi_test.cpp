// Device information sets over the registry's device tree: enumeration with the presence
// marker, instance ids and registry properties with their size rules, device and driver
// keys, install parameters and property changes with the restart hook.
#include "platform/src/devices/device_tree.h"
#include "platform/src/registry/registry.h"
#include "support.h"

#include <cstring>

namespace {

using testsupport::FreshRoot;
using Ids = std::vector<std::u16string>;

// Checks the SetupDi calls against a small device tree that the fixture imports into the registry
// before each test. Presence is kept apart from the tree: SetUp marks three of the five devices,
// and tests change the marks through winsim. A test opens a set with open or all, picks an element
// by instance id, and passes the pair to the call under test. Results are compared with the
// imported text, with the registry read directly, or with the restart counts and change log that
// winsim keeps. Handles gathered in sets_ are destroyed in TearDown.
constexpr GUID kPorts = {
    0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

const char16_t kCard[] = u"PCI\\VEN_1D0F&DEV_0101&SUBSYS_00011D0F&REV_01\\4&2A4C1F3&0&00E0";
const char16_t kPort0[] =
    u"KRVPCARD_ENUM\\KRVPCARD_SERP\\VEN_1D0F&DEV_0101&SUBSYS_00011D0F_00E0&PORT_0";
// The sparse sibling of kPort0: the tree gives it no friendly name, driver or Device Parameters
// key, and SetUp does not mark it present. Tests for missing values, key creation and absent
// devices depend on that.
const char16_t kPort1[] =
    u"KRVPCARD_ENUM\\KRVPCARD_SERP\\VEN_1D0F&DEV_0101&SUBSYS_00011D0F_00E0&PORT_1";
const char16_t kBusCom[] = u"RARUZOVA_ENUM\\RARUZOVA_COM\\5&00000001&0&PORT0001";
// The tree gives this device no ClassGUID, so it stands for the classless case, and its ROOT
// enumerator decides whether its hardware ids may be set.
const char16_t kRoot[] = u"ROOT\\LEGACY_BEEP\\0000";

// Tests depend on details here. The ClassGUID of kPort0 is in lower case while the others are in
// upper case, so class matching has to ignore case. Class instances 0000 and 0003 exist and 0001
// is free, which fixes the number a new driver key gets. Adding a device or a class instance
// changes the expected lists and that number.
constexpr char kTree[] = R"reg(Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Enum\PCI\VEN_1D0F&DEV_0101&SUBSYS_00011D0F&REV_01\4&2A4C1F3&0&00E0]
"DeviceDesc"="Multi-I/O card"
"Class"="Ports"
"ClassGUID"="{4D36E978-E325-11CE-BFC1-08002BE10318}"

[HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Enum\KRVPCARD_ENUM\KRVPCARD_SERP\VEN_1D0F&DEV_0101&SUBSYS_00011D0F_00E0&PORT_0]
"DeviceDesc"="KARVO COM Port"
"FriendlyName"="KARVO COM Port (COM3)"
"ClassGUID"="{4d36e978-e325-11ce-bfc1-08002be10318}"
"Driver"="{4D36E978-E325-11CE-BFC1-08002BE10318}\\0003"
"HardwareID"=hex(7):4b,00,52,00,56,00,00,00,00,00

[HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Enum\KRVPCARD_ENUM\KRVPCARD_SERP\VEN_1D0F&DEV_0101&SUBSYS_00011D0F_00E0&PORT_0\Device Parameters]
"PortName"="COM3"

[HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Enum\KRVPCARD_ENUM\KRVPCARD_SERP\VEN_1D0F&DEV_0101&SUBSYS_00011D0F_00E0&PORT_1]
"DeviceDesc"="KARVO COM Port"
"ClassGUID"="{4D36E978-E325-11CE-BFC1-08002BE10318}"

[HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Enum\RARUZOVA_ENUM\RARUZOVA_COM\5&00000001&0&PORT0001]
"FriendlyName"="KARVO I/O COM Port (COM5)"
"ClassGUID"="{4D36E978-E325-11CE-BFC1-08002BE10318}"

[HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Enum\ROOT\LEGACY_BEEP\0000]
"DeviceDesc"="Beep"

[HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control\Class\{4D36E978-E325-11CE-BFC1-08002BE10318}\0000]
"DriverDesc"="Communications Port"

[HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control\Class\{4D36E978-E325-11CE-BFC1-08002BE10318}\0003]
"PortSubClass"=hex:01
)reg";

class SetupApi : public FreshRoot {
  protected:
    void SetUp() override {
        FreshRoot::SetUp();
        std::string error;
        // A fatal failure in SetUp keeps the test body from running, so no test works on a
        // half-imported tree.
        ASSERT_EQ(winsim::registry::import_reg_text(kTree, &error), ERROR_SUCCESS) << error;
        // Importing the tree makes no device present; each needs its own mark. kPort1 and kRoot
        // are left unmarked for the tests that need absent devices.
        winsim::set_device_present(kCard, true);
        winsim::set_device_present(kPort0, true);
        winsim::set_device_present(kBusCom, true);
    }
    // The sets are destroyed before the base class tears down its part, the reverse of the order
    // in SetUp.
    void TearDown() override {
        for (HDEVINFO s : sets_)
            SetupDiDestroyDeviceInfoList(s);
        FreshRoot::TearDown();
    }
    // Records a set for TearDown, so a test must not destroy a handle it got from here. A failed
    // open is returned unrecorded, with no further API call in between, so the caller can still
    // read GetLastError.
    HDEVINFO open(const GUID* guid, const char16_t* enumerator, DWORD flags) {
        HDEVINFO s = SetupDiGetClassDevsW(guid, enumerator, nullptr, flags);
        if (s != INVALID_HANDLE_VALUE)
            sets_.push_back(s);
        return s;
    }
    // Without a class GUID, DIGCF_ALLCLASSES is required; leaving it out gives
    // ERROR_INVALID_PARAMETER. The set also includes devices that are not present.
    HDEVINFO all() { return open(nullptr, nullptr, DIGCF_ALLCLASSES); }
    // The element of a set whose instance id is id.
    SP_DEVINFO_DATA element(HDEVINFO set, const char16_t* id) {
        SP_DEVINFO_DATA d = {};
        // The size has to be filled in before the first enumeration call, which otherwise fails
        // with ERROR_INVALID_USER_BUFFER.
        d.cbSize = sizeof d;
        for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &d); ++i)
            if (instance_id(set, &d) == id)
                return d;
        // This failure is not fatal: the test goes on with a d that does not describe the wanted
        // device, so later failures may follow from this one.
        ADD_FAILURE() << "no such element";
        return d;
    }
    // Gives an empty string when the call fails, so a failed lookup matches none of the device
    // constants.
    static std::u16string instance_id(HDEVINFO set, SP_DEVINFO_DATA* d) {
        char16_t id[260];
        return SetupDiGetDeviceInstanceIdW(set, d, id, 260, nullptr) ? id : u"";
    }
    // Keeps the order of enumeration, so comparing the result with a list checks order as well as
    // membership.
    static Ids ids(HDEVINFO set) {
        Ids out;
        SP_DEVINFO_DATA d = {};
        d.cbSize = sizeof d;
        DWORD i = 0;
        for (; SetupDiEnumDeviceInfo(set, i, &d); ++i)
            out.push_back(instance_id(set, &d));
        // The loop stops on any failure. This tells the normal end of the set from an error such
        // as a refused structure size, and it holds for an empty set too, where index 0 already
        // fails.
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
        return out;
    }
    // Handles from open that TearDown still has to destroy.
    std::vector<HDEVINFO> sets_;
};

// Expected lists go by enumerator name (KRVPCARD_ENUM, PCI, RARUZOVA_ENUM, ROOT), not by the order
// in kTree, where the PCI card comes first. Filters narrow each other: the card's enumerator holds
// two ports, and asking for present ones leaves kPort0. The class filter with flags 0 keeps the
// absent kPort1 but drops kRoot, which has no class.
TEST_F(SetupApi, EnumerationFollowsClassEnumeratorAndPresence) {
    struct Case {
        const char* what;
        const GUID* guid;
        const char16_t* enumerator;
        DWORD flags;
        Ids expected;
    } cases[] = {
        {"every device",
         nullptr,
         nullptr,
         DIGCF_ALLCLASSES,
         {kPort0, kPort1, kCard, kBusCom, kRoot}},
        {"the present ones",
         nullptr,
         nullptr,
         DIGCF_ALLCLASSES | DIGCF_PRESENT,
         {kPort0, kCard, kBusCom}},
        {"present ports of the card's enumerator",
         &kPorts,
         u"KRVPCARD_ENUM",
         DIGCF_ALLCLASSES | DIGCF_PRESENT | DIGCF_PROFILE,
         {kPort0}},
        {"the Ports class, any case of the GUID text",
         &kPorts,
         nullptr,
         0,
         {kPort0, kPort1, kCard, kBusCom}},
        {"an enumerator in another case", &kPorts, u"krvpcard_enum", 0, {kPort0, kPort1}},
        {"one device by its instance id", nullptr, kBusCom, DIGCF_ALLCLASSES, {kBusCom}},
        {"a device that is not present", nullptr, kPort1, DIGCF_ALLCLASSES | DIGCF_PRESENT, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HDEVINFO set = open(c.guid, c.enumerator, c.flags);
        // The last case matches nothing and still gets a valid, empty set. A known device that is
        // absent is not an error, unlike the unknown instance in ClassDevsRejects.
        ASSERT_NE(set, INVALID_HANDLE_VALUE);
        EXPECT_EQ(ids(set), c.expected);
    }
}

TEST_F(SetupApi, ClassDevsRejects) {
    struct Case {
        const char* what;
        const GUID* guid;
        const char16_t* enumerator;
        DWORD flags;
        DWORD error;
    } cases[] = {
        {"no class and not all classes", nullptr, nullptr, DIGCF_PRESENT, ERROR_INVALID_PARAMETER},
        {"interfaces", &kPorts, nullptr, DIGCF_DEVICEINTERFACE, ERROR_CALL_NOT_IMPLEMENTED},
        {"unknown flags", nullptr, nullptr, DIGCF_ALLCLASSES | 0x100, ERROR_INVALID_FLAGS},
        {"an unknown enumerator", nullptr, u"USB", DIGCF_ALLCLASSES, ERROR_INVALID_DATA},
        {"an unknown instance", nullptr, u"PCI\\VEN_0000\\1", DIGCF_ALLCLASSES,
         ERROR_NO_SUCH_DEVINST},
    };
    // The last two cases differ in the shape of the enumerator string: a bare name that is not in
    // the tree gives ERROR_INVALID_DATA, while a full instance path that is not there gives
    // ERROR_NO_SUCH_DEVINST.
    for (const Case& c : cases) {
        // Clears the code left by the previous case, so the value checked below must come from
        // this call.
        SetLastError(0);
        EXPECT_EQ(open(c.guid, c.enumerator, c.flags), INVALID_HANDLE_VALUE) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
}

// Runs in the child process. "on" sets the mark and any other argument clears it; the parent
// checks the returned 0 as the exit status.
TEST_CHILD(mark_present) {
    winsim::set_device_present(kPort1, args.at(0) == "on");
    return 0;
}

TEST_F(SetupApi, ThePresenceMarkerOfAnotherProcessCounts) {
    // Waiting for the child to exit makes sure its change is in place before the parent
    // enumerates.
    ASSERT_EQ(testsupport::wait_child(testsupport::spawn_child("mark_present", {"on"})), 0);
    EXPECT_EQ(ids(open(&kPorts, u"KRVPCARD_ENUM", DIGCF_PRESENT)), (Ids{kPort0, kPort1}));
    ASSERT_EQ(testsupport::wait_child(testsupport::spawn_child("mark_present", {"off"})), 0);
    // The child has cleared kPort1 and this process clears kPort0, so the card's enumerator has no
    // present device left. The two marks from SetUp that nobody touched must survive.
    winsim::set_device_present(kPort0, false);
    EXPECT_EQ(ids(open(&kPorts, u"KRVPCARD_ENUM", DIGCF_PRESENT)), Ids{});
    EXPECT_EQ(winsim::present_devices(), (Ids{kCard, kBusCom}));
}

TEST_F(SetupApi, ElementsCarryTheirClassAndTheSetsItsOwn) {
    HDEVINFO set = all();
    SP_DEVINFO_DATA port = element(set, kPort0);
    EXPECT_EQ(std::memcmp(&port.ClassGuid, &kPorts, sizeof kPorts), 0);
    SP_DEVINFO_DATA beep = element(set, kRoot);
    const GUID none = {};
    EXPECT_EQ(std::memcmp(&beep.ClassGuid, &none, sizeof none), 0) << "no class";
    // DevInst has to tell the elements of a set apart.
    EXPECT_NE(port.DevInst, beep.DevInst);

    SP_DEVINFO_LIST_DETAIL_DATA_W detail;
    detail.cbSize = sizeof detail;
    // The class reported for a set is the one it was opened with, here the Ports GUID, and not
    // something taken from its elements.
    ASSERT_TRUE(SetupDiGetDeviceInfoListDetailW(open(&kPorts, nullptr, 0), &detail));
    EXPECT_EQ(std::memcmp(&detail.ClassGuid, &kPorts, sizeof kPorts), 0);
    EXPECT_EQ(detail.RemoteMachineHandle, nullptr) << "the local machine";
    EXPECT_EQ(detail.RemoteMachineName[0], u'\0');
}

TEST_F(SetupApi, BadSetsAndElementsAreRefused) {
    HDEVINFO set = all();
    HDEVINFO other = all();
    // Opened directly rather than through open, because the test destroys it itself and sets_ must
    // not hold a dead handle.
    HDEVINFO destroyed = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
    ASSERT_TRUE(SetupDiDestroyDeviceInfoList(destroyed));
    SP_DEVINFO_DATA good = element(set, kPort0);
    // Describes the same device as good but comes from another set. Below, set refuses it, so an
    // element is tied to its set and not just to its device.
    SP_DEVINFO_DATA foreign = element(other, kPort0);
    char16_t id[260];
    SP_DEVINSTALL_PARAMS_W params;
    params.cbSize = sizeof params;

    // Four kinds of bad handle: one already destroyed, null, the failure value of
    // SetupDiGetClassDevsW, and the address of a live object that was never a set. The element
    // passed along is well formed, so the handle is what gets refused.
    for (HDEVINFO bad : {destroyed, static_cast<HDEVINFO>(nullptr), INVALID_HANDLE_VALUE,
                         static_cast<HDEVINFO>(&good)}) {
        SetLastError(0);
        EXPECT_FALSE(SetupDiEnumDeviceInfo(bad, 0, &good));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_FALSE(SetupDiGetDeviceInstanceIdW(bad, &good, id, 260, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_FALSE(SetupDiGetDeviceInstallParamsW(bad, nullptr, &params));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_FALSE(SetupDiDestroyDeviceInfoList(bad));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }

    // cbSize must be this process's size of the structure: the other word size's is refused.
    const DWORD other_size = sizeof(void*) == 8 ? 28 : 32;
    for (DWORD size : {0u, other_size, static_cast<DWORD>(sizeof(SP_DEVINFO_DATA) + 4)}) {
        SCOPED_TRACE(size);
        // Works on a copy, so good keeps its valid size for the checks further down.
        SP_DEVINFO_DATA d = good;
        d.cbSize = size;
        EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &d));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));
        EXPECT_FALSE(SetupDiGetDeviceInstanceIdW(set, &d, id, 260, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));
    }
    // Again the other word size's structure: 556 is tried where pointers have 8 bytes and 584
    // where they have 4. The get and the set call must both refuse it.
    for (DWORD size : {0u, static_cast<DWORD>(sizeof(void*) == 8 ? 556 : 584)}) {
        SP_DEVINSTALL_PARAMS_W p;
        p.cbSize = size;
        EXPECT_FALSE(SetupDiGetDeviceInstallParamsW(set, &good, &p));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));
        EXPECT_FALSE(SetupDiSetDeviceInstallParamsW(set, &good, &p));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));
    }
    SP_DEVINFO_LIST_DETAIL_DATA_W detail;
    // The same rule for the list detail structure, with 550 tried in a 64-bit process and 560 in a
    // 32-bit one.
    detail.cbSize = sizeof(void*) == 8 ? 550 : 560;
    EXPECT_FALSE(SetupDiGetDeviceInfoListDetailW(set, &detail));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));

    // An element of another set, and no element where one is needed.
    EXPECT_FALSE(SetupDiGetDeviceInstanceIdW(set, &foreign, id, 260, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(SetupDiGetDeviceInstanceIdW(set, nullptr, id, 260, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // The tree has five devices, so indexes 0 to 4 are valid and 5 is the first past the end.
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 5, &good));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
}

TEST_F(SetupApi, InstanceIdWithItsRequiredSize) {
    HDEVINFO set = all();
    SP_DEVINFO_DATA d = element(set, kBusCom);
    // This call counts UTF-16 units including the NUL, not bytes: 48 characters give 49.
    const DWORD chars = static_cast<DWORD>(std::char_traits<char16_t>::length(kBusCom) + 1);
    DWORD needed = 0;
    EXPECT_FALSE(SetupDiGetDeviceInstanceIdW(set, &d, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(needed, chars);
    std::vector<char16_t> buf(chars, u'#');
    // One unit short, 48 for an id that needs 49, is refused rather than truncated.
    EXPECT_FALSE(SetupDiGetDeviceInstanceIdW(set, &d, buf.data(), chars - 1, &needed));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    ASSERT_TRUE(SetupDiGetDeviceInstanceIdW(set, &d, buf.data(), chars, &needed));
    EXPECT_EQ(std::u16string(buf.data()), kBusCom);
}

TEST_F(SetupApi, RegistryPropertiesWithTheRequiredSizeDance) {
    HDEVINFO set = all();
    SP_DEVINFO_DATA d = element(set, kPort0);
    const std::u16string friendly = u"KARVO COM Port (COM3)";
    // Property sizes are in bytes, unlike instance id sizes: 21 characters and the NUL give 44.
    const DWORD bytes = static_cast<DWORD>((friendly.size() + 1) * 2);

    DWORD type = 0, needed = 0;
    BYTE small[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    // The call fails, yet it fills in the type and the needed size, which is how a caller learns
    // what to allocate.
    EXPECT_FALSE(
        SetupDiGetDeviceRegistryPropertyW(set, &d, SPDRP_FRIENDLYNAME, &type, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(needed, bytes);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &d, SPDRP_FRIENDLYNAME, &type, small,
                                                   sizeof small, &needed));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(small[0], 0xEE) << "the buffer is left alone";
    // needed is in bytes, so half of it is the number of units: 44 gives 22.
    std::vector<char16_t> buf(needed / 2);
    ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyW(
        set, &d, SPDRP_FRIENDLYNAME, &type, reinterpret_cast<BYTE*>(buf.data()), needed, nullptr));
    EXPECT_EQ(std::u16string(buf.data()), friendly);

    // The errors tell three situations apart: a valid property the device has no value for
    // (ERROR_INVALID_DATA), a number that is no property (ERROR_INVALID_REG_PROPERTY), and a
    // property that is known but not supported (ERROR_CALL_NOT_IMPLEMENTED). The enumerator name
    // has no value in the tree; it equals the first part of the instance id.
    struct Case {
        const char* what;
        const char16_t* device;
        DWORD property;
        DWORD error; // 0: found
        DWORD type;
        std::u16string text; // the data as text (a multi-string with its NULs)
    } cases[] = {
        {"description", kPort0, SPDRP_DEVICEDESC, 0, REG_SZ,
         std::u16string(u"KARVO COM Port\0", 15)},
        {"driver", kPort0, SPDRP_DRIVER, 0, REG_SZ,
         std::u16string(u"{4D36E978-E325-11CE-BFC1-08002BE10318}\\0003\0", 44)},
        {"hardware ids", kPort0, SPDRP_HARDWAREID, 0, REG_MULTI_SZ, std::u16string(u"KRV\0\0", 5)},
        {"enumerator", kBusCom, SPDRP_ENUMERATOR_NAME, 0, REG_SZ,
         std::u16string(u"RARUZOVA_ENUM\0", 14)},
        {"no friendly name", kPort1, SPDRP_FRIENDLYNAME, ERROR_INVALID_DATA, 0, u""},
        {"an unused code", kPort0, 3, ERROR_INVALID_REG_PROPERTY, 0, u""},
        {"beyond the codes", kPort0, 0x40, ERROR_INVALID_REG_PROPERTY, 0, u""},
        {"not kept here", kPort0, SPDRP_PHYSICAL_DEVICE_OBJECT_NAME, ERROR_CALL_NOT_IMPLEMENTED, 0,
         u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SP_DEVINFO_DATA e = element(set, c.device);
        char16_t data[128] = {};
        SetLastError(0);
        BOOL ok = SetupDiGetDeviceRegistryPropertyW(
            set, &e, c.property, &type, reinterpret_cast<BYTE*>(data), sizeof data, &needed);
        if (c.error) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(GetLastError(), c.error);
            continue;
        }
        ASSERT_TRUE(ok);
        EXPECT_EQ(type, c.type);
        // The size includes the terminators, which is why the expected texts spell out their NULs
        // and lengths. The driver text has 43 characters and a NUL, so 44 units or 88 bytes.
        EXPECT_EQ(needed, c.text.size() * 2);
        EXPECT_EQ(std::u16string(data, needed / 2), c.text);
    }
}

TEST_F(SetupApi, SettingProperties) {
    HDEVINFO set = all();
    SP_DEVINFO_DATA port = element(set, kPort0);
    const char16_t name[] = u"KARVO COM Port (COM7)";
    ASSERT_TRUE(SetupDiSetDeviceRegistryPropertyW(
        set, &port, SPDRP_FRIENDLYNAME, reinterpret_cast<const BYTE*>(name), sizeof name));
    // Another set, and the registry itself, see the new name.
    HDEVINFO later = all();
    SP_DEVINFO_DATA again = element(later, kPort0);
    char16_t got[64] = {};
    DWORD type = 0;
    ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyW(later, &again, SPDRP_FRIENDLYNAME, &type,
                                                  reinterpret_cast<BYTE*>(got), sizeof got,
                                                  nullptr));
    EXPECT_EQ(std::u16string(got), name);
    HKEY key = nullptr;
    // A device's properties are values of the key at Enum plus its instance id, so the change can
    // be checked without any set.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                            (std::u16string(u"SYSTEM\\CurrentControlSet\\Enum\\") + kPort0).c_str(),
                            0, KEY_READ, &key),
              ERROR_SUCCESS);
    DWORD size = sizeof got;
    EXPECT_EQ(
        RegQueryValueExW(key, u"FriendlyName", nullptr, &type, reinterpret_cast<BYTE*>(got), &size),
        ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, sizeof name);

    // No buffer clears it.
    ASSERT_TRUE(SetupDiSetDeviceRegistryPropertyW(set, &port, SPDRP_FRIENDLYNAME, nullptr, 0));
    // The earlier query overwrote size with the 44 bytes it returned, so it is reset to the full
    // buffer before it is used again. The key handle opened before the clearing sees the value
    // gone.
    size = sizeof got;
    EXPECT_EQ(
        RegQueryValueExW(key, u"FriendlyName", nullptr, &type, reinterpret_cast<BYTE*>(got), &size),
        ERROR_FILE_NOT_FOUND);
    RegCloseKey(key);

    const DWORD flags = 0x40;
    ASSERT_TRUE(SetupDiSetDeviceRegistryPropertyW(set, &port, SPDRP_CONFIGFLAGS,
                                                  reinterpret_cast<const BYTE*>(&flags), 4));
    // The written \0 and the literal's own terminator make the two NULs that end a multi-string;
    // sizeof covers both, 11 units or 22 bytes.
    const char16_t ids[] = u"ROOT\\BEEP\0";
    // Hardware ids can be set for this device because its enumerator is ROOT. The table below
    // tries the same property and data on kPort0 and is refused.
    SP_DEVINFO_DATA root = element(set, kRoot);
    EXPECT_TRUE(SetupDiSetDeviceRegistryPropertyW(set, &root, SPDRP_HARDWAREID,
                                                  reinterpret_cast<const BYTE*>(ids), sizeof ids))
        << "a root-enumerated device's ids";

    struct Case {
        const char* what;
        const char16_t* device;
        DWORD property;
        DWORD error;
    } refused[] = {
        {"the description is the system's", kPort0, SPDRP_DEVICEDESC, ERROR_INVALID_REG_PROPERTY},
        {"the class", kPort0, SPDRP_CLASSGUID, ERROR_INVALID_REG_PROPERTY},
        {"a bus device's ids", kPort0, SPDRP_HARDWAREID, ERROR_INVALID_REG_PROPERTY},
        {"security is not kept", kPort0, SPDRP_SECURITY, ERROR_CALL_NOT_IMPLEMENTED},
    };
    // Each case passes the buffer that was just accepted for kRoot, so the property and the device
    // make the difference.
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        SP_DEVINFO_DATA e = element(set, c.device);
        EXPECT_FALSE(SetupDiSetDeviceRegistryPropertyW(
            set, &e, c.property, reinterpret_cast<const BYTE*>(ids), sizeof ids));
        EXPECT_EQ(GetLastError(), c.error);
    }
    // The same flags were accepted above with 4 bytes; CONFIGFLAGS is a DWORD, and 2 bytes are not
    // enough for one.
    EXPECT_FALSE(SetupDiSetDeviceRegistryPropertyW(set, &port, SPDRP_CONFIGFLAGS,
                                                   reinterpret_cast<const BYTE*>(&flags), 2));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
}

// A text value of an open key, or "missing".
std::u16string text_of(HKEY key, const char16_t* name) {
    char16_t buf[128] = {};
    DWORD size = sizeof buf - 2, type = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) !=
        ERROR_SUCCESS)
        return u"missing";
    return buf;
}

// The device key functions report failure with INVALID_HANDLE_VALUE, not null, so a test against
// nullptr would miss it. The cast is not allowed in a constant expression, hence const and not
// constexpr.
const HKEY kBad = reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE);

TEST_F(SetupApi, DeviceAndDriverKeys) {
    HDEVINFO set = all();
    SP_DEVINFO_DATA port0 = element(set, kPort0);
    SP_DEVINFO_DATA port1 = element(set, kPort1);

    // DIREG_DEV leads to the Device Parameters key below the device itself.
    HKEY dev = SetupDiOpenDevRegKey(set, &port0, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    ASSERT_NE(dev, kBad);
    EXPECT_EQ(text_of(dev, u"PortName"), u"COM3");
    RegCloseKey(dev);
    // DIREG_DRV leads to the class key that the device's Driver value names, here instance 0003,
    // where PortSubClass is 1.
    HKEY drv = SetupDiOpenDevRegKey(set, &port0, DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_READ);
    ASSERT_NE(drv, kBad);
    BYTE sub = 0;
    DWORD size = 1, type = 0;
    EXPECT_EQ(RegQueryValueExW(drv, u"PortSubClass", nullptr, &type, &sub, &size), ERROR_SUCCESS);
    EXPECT_EQ(sub, 1);
    RegCloseKey(drv);

    // Port 1 has neither key yet: opening fails, creating makes them.
    for (DWORD kind : {DIREG_DEV, DIREG_DRV}) {
        SetLastError(0);
        EXPECT_EQ(SetupDiOpenDevRegKey(set, &port1, DICS_FLAG_GLOBAL, 0, kind, KEY_READ), kBad);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_KEY_DOES_NOT_EXIST));
    }
    dev = SetupDiCreateDevRegKeyW(set, &port1, DICS_FLAG_GLOBAL, 0, DIREG_DEV, nullptr, nullptr);
    ASSERT_NE(dev, kBad);
    const char16_t com[] = u"COM4";
    ASSERT_EQ(
        RegSetValueExW(dev, u"PortName", 0, REG_SZ, reinterpret_cast<const BYTE*>(com), sizeof com),
        ERROR_SUCCESS);
    RegCloseKey(dev);
    // Opened afresh to show that the key and its value outlive the handle that created them.
    dev = SetupDiOpenDevRegKey(set, &port1, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    ASSERT_NE(dev, kBad);
    EXPECT_EQ(text_of(dev, u"PortName"), u"COM4");
    RegCloseKey(dev);

    // A new driver key takes the first free instance of the class (0000 and 0003 are taken).
    drv = SetupDiCreateDevRegKeyW(set, &port1, DICS_FLAG_GLOBAL, 0, DIREG_DRV, nullptr, nullptr);
    ASSERT_NE(drv, kBad);
    RegCloseKey(drv);
    char16_t driver[64] = {};
    // Creating the driver key also writes the device's Driver value, which links the two; kPort1
    // had none before.
    ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyW(
        set, &port1, SPDRP_DRIVER, &type, reinterpret_cast<BYTE*>(driver), sizeof driver, nullptr));
    EXPECT_EQ(std::u16string(driver), u"{4D36E978-E325-11CE-BFC1-08002BE10318}\\0001");
    // With Driver now set, a second create opens the same instance 0001. Taking a free number
    // again would give 0002 and leave the first key orphaned.
    drv = SetupDiCreateDevRegKeyW(set, &port1, DICS_FLAG_GLOBAL, 0, DIREG_DRV, nullptr, nullptr);
    ASSERT_NE(drv, kBad);
    RegCloseKey(drv);
    ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyW(
        set, &port1, SPDRP_DRIVER, &type, reinterpret_cast<BYTE*>(driver), sizeof driver, nullptr));
    EXPECT_EQ(std::u16string(driver), u"{4D36E978-E325-11CE-BFC1-08002BE10318}\\0001")
        << "created once";

    // A driver key lives below the key of the device's class, so a device without a class has no
    // place for one.
    SP_DEVINFO_DATA beep = element(set, kRoot);
    struct Case {
        const char* what;
        SP_DEVINFO_DATA* device;
        DWORD scope;
        DWORD kind;
        DWORD error;
    } refused[] = {
        {"both keys", &port0, DICS_FLAG_GLOBAL, DIREG_BOTH, ERROR_INVALID_FLAGS},
        {"an unknown kind", &port0, DICS_FLAG_GLOBAL, 8, ERROR_INVALID_FLAGS},
        {"profile keys", &port0, DICS_FLAG_CONFIGSPECIFIC, DIREG_DEV, ERROR_CALL_NOT_IMPLEMENTED},
        {"an unknown scope", &port0, 8, DIREG_DEV, ERROR_INVALID_FLAGS},
        {"a driver key without a class", &beep, DICS_FLAG_GLOBAL, DIREG_DRV, ERROR_INVALID_CLASS},
    };
    // Values that are defined but unsupported (the configuration-specific scope) give
    // ERROR_CALL_NOT_IMPLEMENTED, while a scope or kind the call does not accept gives
    // ERROR_INVALID_FLAGS.
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        SetLastError(0);
        EXPECT_EQ(SetupDiCreateDevRegKeyW(set, c.device, c.scope, 0, c.kind, nullptr, nullptr),
                  kBad);
        EXPECT_EQ(GetLastError(), c.error);
    }
}

TEST_F(SetupApi, InstallParametersBelongToTheElementOrTheSet) {
    HDEVINFO set = all();
    SP_DEVINFO_DATA port = element(set, kPort0);
    SP_DEVINSTALL_PARAMS_W p;
    p.cbSize = sizeof p;
    ASSERT_TRUE(SetupDiGetDeviceInstallParamsW(set, &port, &p));
    EXPECT_EQ(p.Flags, 0u);
    // Adds bits to the values just read instead of assigning new ones, so anything already set
    // would be kept when the structure is written back.
    p.Flags |= DI_NEEDREBOOT | DI_PROPERTIES_CHANGE;
    p.FlagsEx |= DI_FLAGSEX_PROPCHANGE_PENDING;
    ASSERT_TRUE(SetupDiSetDeviceInstallParamsW(set, &port, &p));

    SP_DEVINSTALL_PARAMS_W got;
    got.cbSize = sizeof got;
    ASSERT_TRUE(SetupDiGetDeviceInstallParamsW(set, &port, &got));
    EXPECT_EQ(got.Flags, static_cast<DWORD>(0x4100));
    EXPECT_EQ(got.FlagsEx, static_cast<DWORD>(DI_FLAGSEX_PROPCHANGE_PENDING));
    // A null element addresses the parameters of the set as a whole, which the change to one
    // element must not reach.
    ASSERT_TRUE(SetupDiGetDeviceInstallParamsW(set, nullptr, &got));
    EXPECT_EQ(got.Flags, 0u) << "the set's own";
    SP_DEVINFO_DATA card = element(set, kCard);
    ASSERT_TRUE(SetupDiGetDeviceInstallParamsW(set, &card, &got));
    EXPECT_EQ(got.Flags, 0u) << "another element's";
}

// Builds a valid request by default, so a test can spoil one field at a time. The cbSize in the
// header is the size of the header alone; the size of the whole structure goes to
// SetupDiSetClassInstallParamsW as its own argument.
SP_PROPCHANGE_PARAMS prop_change(DWORD state = DICS_PROPCHANGE, DWORD scope = DICS_FLAG_GLOBAL) {
    SP_PROPCHANGE_PARAMS c = {};
    c.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
    c.ClassInstallHeader.InstallFunction = DIF_PROPERTYCHANGE;
    c.StateChange = state;
    c.Scope = scope;
    c.HwProfile = 0;
    return c;
}

TEST_F(SetupApi, PropertyChangeIsRecordedAndRestartsAPresentDevice) {
    // The port re-reads its device key when it is restarted, as the daemon's port does.
    std::vector<std::u16string> restarted;
    std::u16string port_name_seen;
    // The lambda writes to restarted and port_name_seen by reference, so the hook must not outlive
    // them. It opens its own set from the instance id, which holds a single element at index 0.
    int hook = winsim::add_device_restart_hook([&](const std::u16string& id) {
        restarted.push_back(id);
        HDEVINFO s = SetupDiGetClassDevsW(nullptr, id.c_str(), nullptr, DIGCF_ALLCLASSES);
        SP_DEVINFO_DATA d = {};
        d.cbSize = sizeof d;
        if (s != INVALID_HANDLE_VALUE && SetupDiEnumDeviceInfo(s, 0, &d)) {
            HKEY k = SetupDiOpenDevRegKey(s, &d, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
            if (k != kBad) {
                port_name_seen = text_of(k, u"PortName");
                RegCloseKey(k);
            }
        }
        SetupDiDestroyDeviceInfoList(s);
    });

    HDEVINFO set = all();
    SP_DEVINFO_DATA port = element(set, kPort0);
    SP_DEVINFO_DATA absent = element(set, kPort1);
    SP_PROPCHANGE_PARAMS change = prop_change();
    // The parameters have to be stored on the element before the class installer is called;
    // without them that call fails with ERROR_NO_CLASSINSTALL_PARAMS.
    ASSERT_TRUE(
        SetupDiSetClassInstallParamsW(set, &port, &change.ClassInstallHeader, sizeof change));
    SP_DEVINSTALL_PARAMS_W p;
    p.cbSize = sizeof p;
    ASSERT_TRUE(SetupDiGetDeviceInstallParamsW(set, &port, &p));
    // Storing class install parameters also raises this flag in the element's install parameters.
    EXPECT_TRUE(p.Flags & DI_CLASSINSTALLPARAMS);
    ASSERT_TRUE(SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, set, &port));
    // The second call succeeds without storing the parameters again, so a call does not use them
    // up. It restarts the device once more, giving the count of 2 below.
    ASSERT_TRUE(SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, set, &port));
    ASSERT_TRUE(
        SetupDiSetClassInstallParamsW(set, &absent, &change.ClassInstallHeader, sizeof change));
    // For an absent device the change succeeds and is logged, but the hook is not run and the
    // restart count stays 0.
    ASSERT_TRUE(SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, set, &absent));
    winsim::remove_device_restart_hook(hook);

    EXPECT_EQ(restarted, (Ids{kPort0, kPort0})) << "only the present device";
    EXPECT_EQ(port_name_seen, u"COM3");
    EXPECT_EQ(winsim::device_restart_count(kPort0), 2u);
    EXPECT_EQ(winsim::device_restart_count(kPort1), 0u);
    auto log = winsim::property_changes();
    // Two entries for kPort0 and one for kPort1, in call order. Being an ASSERT, it also protects
    // the indexing of log[0] and log[2] below.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].instance_id, kPort0);
    EXPECT_EQ(log[0].state_change, static_cast<DWORD>(DICS_PROPCHANGE));
    EXPECT_EQ(log[0].scope, static_cast<DWORD>(DICS_FLAG_GLOBAL));
    EXPECT_EQ(log[0].hw_profile, 0u);
    EXPECT_TRUE(log[0].restarted);
    EXPECT_EQ(log[2].instance_id, kPort1);
    EXPECT_FALSE(log[2].restarted);
}

TEST_F(SetupApi, ClassInstallParametersAreChecked) {
    HDEVINFO set = all();
    SP_DEVINFO_DATA port = element(set, kPort0);
    // Nothing has been stored on this element yet, so there is no change to carry out.
    EXPECT_FALSE(SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, set, &port));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_CLASSINSTALL_PARAMS));

    // header_size goes into the header's cbSize and size is the length passed to the call. A wrong
    // header size gives ERROR_INVALID_USER_BUFFER, and a total 4 bytes short gives
    // ERROR_INVALID_PARAMETER. State 9 and scope 8 are refused as invalid flags, whereas
    // DICS_DISABLE is recognised but not supported.
    struct Case {
        const char* what;
        SP_PROPCHANGE_PARAMS params;
        DWORD header_size;
        DWORD size;
        DWORD error;
    } cases[] = {
        {"header size", prop_change(), sizeof(SP_PROPCHANGE_PARAMS), sizeof(SP_PROPCHANGE_PARAMS),
         ERROR_INVALID_USER_BUFFER},
        {"parameter size", prop_change(), sizeof(SP_CLASSINSTALL_HEADER),
         sizeof(SP_PROPCHANGE_PARAMS) - 4, ERROR_INVALID_PARAMETER},
        {"a state change", prop_change(9), sizeof(SP_CLASSINSTALL_HEADER),
         sizeof(SP_PROPCHANGE_PARAMS), ERROR_INVALID_FLAGS},
        {"a scope", prop_change(DICS_PROPCHANGE, 8), sizeof(SP_CLASSINSTALL_HEADER),
         sizeof(SP_PROPCHANGE_PARAMS), ERROR_INVALID_FLAGS},
        {"disabling is not modelled", prop_change(DICS_DISABLE), sizeof(SP_CLASSINSTALL_HEADER),
         sizeof(SP_PROPCHANGE_PARAMS), ERROR_CALL_NOT_IMPLEMENTED},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.params.ClassInstallHeader.cbSize = c.header_size;
        EXPECT_FALSE(
            SetupDiSetClassInstallParamsW(set, &port, &c.params.ClassInstallHeader, c.size));
        EXPECT_EQ(GetLastError(), c.error);
    }
    SP_PROPCHANGE_PARAMS other = prop_change();
    // The header and size are valid here, so the install function alone causes the refusal.
    other.ClassInstallHeader.InstallFunction = 0x13;
    EXPECT_FALSE(
        SetupDiSetClassInstallParamsW(set, &port, &other.ClassInstallHeader, sizeof other));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));

    // Set, then cleared again: nothing to call with.
    SP_PROPCHANGE_PARAMS change = prop_change();
    ASSERT_TRUE(
        SetupDiSetClassInstallParamsW(set, &port, &change.ClassInstallHeader, sizeof change));
    // Valid property change parameters are stored at this point, but they do not help a call for a
    // different function.
    EXPECT_FALSE(SetupDiCallClassInstaller(0x13, set, &port));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
    // A null header with size 0 removes the stored parameters, which puts the element back in the
    // state checked at the start of this test.
    ASSERT_TRUE(SetupDiSetClassInstallParamsW(set, &port, nullptr, 0));
    EXPECT_FALSE(SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, set, &port));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_CLASSINSTALL_PARAMS));
    // None of the refused calls may leave an entry in the change log, and merely storing
    // parameters must not either.
    EXPECT_TRUE(winsim::property_changes().empty());
}

} // namespace
