// The card's I/O bus device as cardsim puts it in the device tree: where the device
// installer finds its property page provider, and its presence while the card is served.
#include "../simsys/cardsim_fixture.h"
#include "sheet.h"

#include <string>

namespace {

using simsys::card_file;
using simsys::CardsimTest;

struct BusDevice {
    std::u16string instance_id;
    std::u16string prop_pages;
};

// The present devices of the System class, with their page providers.
std::vector<BusDevice> present_system_devices() {
    const GUID system_class = {
        0x4D36E97D, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
    std::vector<BusDevice> found;
    HDEVINFO set = SetupDiGetClassDevsW(&system_class, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE)
        return found;
    SP_DEVINFO_DATA data = {};
    data.cbSize = sizeof data;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &data); ++i) {
        BusDevice d;
        char16_t id[256] = {};
        SetupDiGetDeviceInstanceIdW(set, &data, id, 256, nullptr);
        d.instance_id = id;
        HKEY drv = SetupDiOpenDevRegKey(set, &data, DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_READ);
        if (drv != INVALID_HANDLE_VALUE && drv) {
            d.prop_pages = bustest::text_value(drv, u"EnumPropPages32");
            RegCloseKey(drv);
        }
        found.push_back(d);
    }
    SetupDiDestroyDeviceInfoList(set);
    return found;
}

TEST_F(CardsimTest, EachCardsBusDeviceNamesTheBusPagesAndIsPresentWhileServed) {
    start({card_file("default.json"), card_file("default.json")});
    std::vector<BusDevice> devices = present_system_devices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].instance_id, u"RARUZOVA_ENUM\\IOBUS\\5&00000001&0");
    EXPECT_EQ(devices[1].instance_id, u"RARUZOVA_ENUM\\IOBUS\\5&00000002&0");
    for (const BusDevice& d : devices)
        EXPECT_EQ(d.prop_pages, u"buspages64.dll,BusPropSheet");
    stop();
    EXPECT_TRUE(present_system_devices().empty());

    // A second start lists the device again, with its provider.
    start({card_file("default.json")});
    devices = present_system_devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].prop_pages, u"buspages64.dll,BusPropSheet");
}

} // namespace
