// krvsetup: what the card's installer and Plug and Play do on a Windows machine with the
// stand-in driver (a 64-bit program: a kernel driver installed from a 32-bit process is
// marked for a 32-bit device host, which cannot load it).
//
//   krvsetup install CARD.json...   builds the card images, installs or updates the driver
//                                   service "KRVioCtl" with its card and port parameters,
//                                   writes the port devices of the card's bus enumerator,
//                                   the program folder and its "Path" where the 32-bit
//                                   service reads it, and starts the driver
//   krvsetup remove                 stops and deletes the driver service
//
// Every step prints one line; the exit code is 0 when all of them succeeded.
#include "platform/win32.h"
#include "sim/config/card_config.h"
#include "sim/models/card_image.h"

#include <memory>
#include <string>
#include <vector>

namespace {

const WCHAR kDriverService[] = TEXT("KRVioCtl");
const WCHAR kParamsKey[] = TEXT("SYSTEM\\CurrentControlSet\\Services\\KRVioCtl\\Parameters");
const WCHAR kEnumKey[] = TEXT("SYSTEM\\CurrentControlSet\\Enum\\RARUZOVA_ENUM\\RARUZOVA_COM");
const WCHAR kDeviceDesc[] = TEXT("KARVO I/O COM Port");
const WCHAR kPortsClassGuid[] = TEXT("{4D36E978-E325-11CE-BFC1-08002BE10318}");
const WCHAR kInstallKey[] = TEXT("SOFTWARE\\KARVO\\IOExpansionCard");
const WCHAR kProgramFolder[] = TEXT("C:\\Program Files (x86)\\KARVO\\IoExpansionCard");
constexpr DWORD kFirstCom = 3;
constexpr DWORD kServiceWaitMs = 60000;

struct Port {
    uint32_t card;
    uint32_t channel;
    DWORD com;
    std::wstring instance;
};

std::string narrow(const WCHAR* s) {
    int n = WideCharToMultiByte(CP_ACP, 0, s, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1)
        WideCharToMultiByte(CP_ACP, 0, s, -1, out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring number(DWORD v) {
    return std::to_wstring(v);
}

bool fail(const char* step, LSTATUS error) {
    printf("krvsetup: %s failed: error %ld\n", step, static_cast<long>(error));
    return false;
}

LSTATUS set_sz(HKEY key, const WCHAR* name, const std::wstring& text) {
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
}

// The COM number of a "COMn" name, or 0.
DWORD com_of(const WCHAR* name) {
    if (wcsncmp(name, TEXT("COM"), 3) != 0 || !name[3])
        return 0;
    DWORD n = 0;
    for (const WCHAR* p = name + 3; *p; ++p) {
        if (*p < L'0' || *p > L'9' || n > 100000)
            return 0;
        n = n * 10 + static_cast<DWORD>(*p - L'0');
    }
    return n;
}

// The port name an instance got at an earlier installation, or 0.
DWORD stored_com(HKEY enum_key, const std::wstring& instance) {
    HKEY params = nullptr;
    std::wstring path = instance + TEXT("\\Device Parameters");
    if (RegOpenKeyExW(enum_key, path.c_str(), 0, KEY_QUERY_VALUE, &params) != ERROR_SUCCESS)
        return 0;
    WCHAR name[32] = {};
    DWORD type = 0, size = sizeof name - sizeof(WCHAR);
    DWORD com = 0;
    if (RegQueryValueExW(params, TEXT("PortName"), nullptr, &type, reinterpret_cast<BYTE*>(name),
                         &size) == ERROR_SUCCESS &&
        type == REG_SZ)
        com = com_of(name);
    RegCloseKey(params);
    return com;
}

// The UART channels of the cards in card order and channel order, as the driver numbers
// its ports, each with its COM number: the one it had, or the next one nobody holds from
// COM3 up (COM1 and COM2 are the machine's own).
bool number_ports(const std::vector<std::unique_ptr<sim::CardDescription>>& cards,
                  std::vector<Port>* ports) {
    HKEY enum_key = nullptr;
    LSTATUS r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kEnumKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, &enum_key, nullptr);
    if (r != ERROR_SUCCESS)
        return fail("creating the port devices' key", r);
    std::vector<DWORD> taken;
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        DWORD len = 256;
        if (RegEnumKeyExW(enum_key, i, name, &len, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        if (DWORD com = stored_com(enum_key, name))
            taken.push_back(com);
    }
    auto is_taken = [&](DWORD com) {
        for (DWORD t : taken)
            if (t == com)
                return true;
        return false;
    };
    DWORD next = kFirstCom;
    for (uint32_t i = 0; i < cards.size(); ++i) {
        const sim::CardDescription& d = *cards[i];
        for (uint32_t c = 0; c < d.channel_total && c < sim::kMaxChannels; ++c) {
            if (d.channels[c].type != sim::channel_uart)
                continue;
            // Discovery groups the ports of one card by the name without its last 8
            // characters, and takes the groups in the enumeration order (by name).
            WCHAR instance[64];
            _snwprintf_s(instance, 64, _TRUNCATE, TEXT("5&%08X&0&PORT%04u"), i + 1,
                         static_cast<unsigned>(d.channels[c].number));
            Port p{i + 1, d.channels[c].number, stored_com(enum_key, instance), instance};
            if (!p.com) {
                while (is_taken(next))
                    ++next;
                p.com = next;
                taken.push_back(next);
            }
            ports->push_back(p);
        }
    }
    RegCloseKey(enum_key);
    return true;
}

bool write_port_devices(const std::vector<Port>& ports) {
    HKEY enum_key = nullptr;
    LSTATUS r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kEnumKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, &enum_key, nullptr);
    if (r != ERROR_SUCCESS)
        return fail("creating the port devices' key", r);
    bool ok = true;
    for (const Port& p : ports) {
        std::wstring com = TEXT("COM") + number(p.com);
        HKEY dev = nullptr, params = nullptr;
        const WCHAR hardware_id[] = TEXT("RARUZOVA_ENUM\\RARUZOVA_COM\0");
        r = RegCreateKeyExW(enum_key, p.instance.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &dev, nullptr);
        if (r == ERROR_SUCCESS && (r = set_sz(dev, TEXT("DeviceDesc"), kDeviceDesc)) == 0 &&
            (r = set_sz(dev, TEXT("FriendlyName"),
                        std::wstring(kDeviceDesc) + TEXT(" (") + com + TEXT(")"))) == 0 &&
            (r = set_sz(dev, TEXT("LocationInformation"),
                        std::wstring(kDeviceDesc) + TEXT(" ") + number(p.channel))) == 0 &&
            (r = set_sz(dev, TEXT("Class"), TEXT("Ports"))) == 0 &&
            (r = set_sz(dev, TEXT("ClassGUID"), kPortsClassGuid)) == 0 &&
            (r = RegSetValueExW(dev, TEXT("HardwareID"), 0, REG_MULTI_SZ,
                                reinterpret_cast<const BYTE*>(hardware_id), sizeof hardware_id)) ==
                0 &&
            (r = RegCreateKeyExW(dev, TEXT("Device Parameters"), 0, nullptr, 0, KEY_ALL_ACCESS,
                                 nullptr, &params, nullptr)) == 0)
            r = set_sz(params, TEXT("PortName"), com);
        if (params)
            RegCloseKey(params);
        if (dev)
            RegCloseKey(dev);
        if (r != ERROR_SUCCESS) {
            ok = fail(("writing the port device " + narrow(p.instance.c_str())).c_str(), r);
            break;
        }
        printf("krvsetup: card %u channel %u is COM%lu (\\Device\\KRVSerial%u)\n", p.card,
               p.channel, p.com, static_cast<unsigned>(&p - ports.data()));
    }
    RegCloseKey(enum_key);
    return ok;
}

// The driver's parameters, replacing any of an earlier installation.
bool write_parameters(const std::vector<std::vector<uint8_t>>& images,
                      const std::vector<Port>& ports) {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kParamsKey);
    HKEY key = nullptr;
    LSTATUS r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kParamsKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, &key, nullptr);
    if (r != ERROR_SUCCESS)
        return fail("creating the driver's parameters", r);
    for (size_t i = 0; i < images.size() && r == ERROR_SUCCESS; ++i)
        r = RegSetValueExW(key, (TEXT("Card") + number(static_cast<DWORD>(i + 1))).c_str(), 0,
                           REG_BINARY, images[i].data(), static_cast<DWORD>(images[i].size()));
    for (size_t n = 0; n < ports.size() && r == ERROR_SUCCESS; ++n)
        r = set_sz(key, (TEXT("Port") + number(static_cast<DWORD>(n))).c_str(),
                   TEXT("COM") + number(ports[n].com));
    RegCloseKey(key);
    return r == ERROR_SUCCESS || fail("writing the driver's parameters", r);
}

// The program folder, and its "Path" in the registry view of 32-bit programs, where the
// 32-bit service looks for its installed copy.
bool write_program_folder() {
    std::wstring path;
    for (const WCHAR* p = kProgramFolder; *p; ++p) {
        if (*p == L'\\' && path.size() > 2)
            CreateDirectoryW(path.c_str(), nullptr);
        path += *p;
    }
    if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return fail("creating the program folder", static_cast<LSTATUS>(GetLastError()));
    HKEY key = nullptr;
    LSTATUS r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kInstallKey, 0, nullptr, 0,
                                KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &key, nullptr);
    if (r == ERROR_SUCCESS) {
        r = set_sz(key, TEXT("Path"), kProgramFolder);
        RegCloseKey(key);
    }
    if (r != ERROR_SUCCESS)
        return fail("writing the install path", r);
    printf("krvsetup: program folder %s\n", narrow(kProgramFolder).c_str());
    return true;
}

// Waits until the service is in `state`, for at most kServiceWaitMs.
bool wait_state(SC_HANDLE svc, DWORD state) {
    SERVICE_STATUS st{};
    for (DWORD waited = 0; waited <= kServiceWaitMs; waited += 50) {
        if (!QueryServiceStatus(svc, &st))
            return false;
        if (st.dwCurrentState == state)
            return true;
        Sleep(50);
    }
    return false;
}

bool stop_driver(SC_HANDLE svc) {
    SERVICE_STATUS st{};
    if (!QueryServiceStatus(svc, &st))
        return fail("querying the driver", static_cast<LSTATUS>(GetLastError()));
    if (st.dwCurrentState == SERVICE_STOPPED)
        return true;
    if (!ControlService(svc, SERVICE_CONTROL_STOP, &st) && GetLastError() != 1062)
        return fail("stopping the driver", static_cast<LSTATUS>(GetLastError()));
    if (!wait_state(svc, SERVICE_STOPPED))
        return fail("waiting for the driver to stop", static_cast<LSTATUS>(ERROR_TIMEOUT));
    printf("krvsetup: driver stopped\n");
    return true;
}

int install(int argc, WCHAR** argv) {
    std::vector<std::unique_ptr<sim::CardDescription>> cards;
    std::vector<std::vector<uint8_t>> images;
    for (int i = 0; i < argc; ++i) {
        auto d = std::make_unique<sim::CardDescription>();
        std::string error = sim::load_card_file(narrow(argv[i]), *d);
        if (!error.empty()) {
            printf("krvsetup: %s\n", error.c_str());
            return 1;
        }
        std::vector<uint8_t> image(sim::kCardImageMaxBytes);
        image.resize(sim::card_image_encode(*d, image.data(), image.size()));
        if (image.empty()) {
            printf("krvsetup: %s: the card does not fit in a card image\n",
                   narrow(argv[i]).c_str());
            return 1;
        }
        printf("krvsetup: card %d from %s, %u channels\n", i + 1, narrow(argv[i]).c_str(),
               d->channel_total);
        cards.push_back(std::move(d));
        images.push_back(std::move(image));
    }
    if (cards.empty() || cards.size() > 16) {
        printf("krvsetup: give 1 to 16 card descriptions\n");
        return 1;
    }

    WCHAR driver[MAX_PATH] = {};
    DWORD n = GetModuleFileNameW(nullptr, driver, MAX_PATH);
    WCHAR* slash = wcsrchr(driver, L'\\');
    if (n == 0 || n >= MAX_PATH || !slash)
        return fail("finding the driver beside the tool", static_cast<LSTATUS>(GetLastError()));
    wcscpy_s(slash + 1, MAX_PATH - (slash + 1 - driver), TEXT("krvioctl.sys"));
    if (GetFileAttributesW(driver) == INVALID_FILE_ATTRIBUTES) {
        printf("krvsetup: no driver at %s\n", narrow(driver).c_str());
        return 1;
    }

    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!scm)
        return fail("opening the service manager", static_cast<LSTATUS>(GetLastError())), 1;
    SC_HANDLE svc = OpenServiceW(scm, kDriverService, SERVICE_ALL_ACCESS);
    bool ok = true;
    if (svc) {
        ok = stop_driver(svc) &&
             (ChangeServiceConfigW(svc, SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START,
                                   SERVICE_ERROR_NORMAL, driver, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr) ||
              fail("updating the driver service", static_cast<LSTATUS>(GetLastError())));
    } else {
        svc = CreateServiceW(scm, kDriverService, kDriverService, SERVICE_ALL_ACCESS,
                             SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                             driver, nullptr, nullptr, nullptr, nullptr, nullptr);
        ok = svc || fail("creating the driver service", static_cast<LSTATUS>(GetLastError()));
    }
    if (ok)
        printf("krvsetup: driver service %s at %s\n", narrow(kDriverService).c_str(),
               narrow(driver).c_str());

    std::vector<Port> ports;
    ok = ok && number_ports(cards, &ports) && write_parameters(images, ports) &&
         write_port_devices(ports) && write_program_folder();
    if (ok) {
        if (!StartServiceW(svc, 0, nullptr))
            ok = fail("starting the driver", static_cast<LSTATUS>(GetLastError()));
        else if (!wait_state(svc, SERVICE_RUNNING))
            ok = fail("waiting for the driver to run", static_cast<LSTATUS>(ERROR_TIMEOUT));
        else
            printf("krvsetup: driver started\n");
    }
    if (svc)
        CloseServiceHandle(svc);
    CloseServiceHandle(scm);
    return ok ? 0 : 1;
}

int remove() {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!scm)
        return fail("opening the service manager", static_cast<LSTATUS>(GetLastError())), 1;
    SC_HANDLE svc = OpenServiceW(scm, kDriverService, SERVICE_ALL_ACCESS);
    bool ok = svc || fail("opening the driver service", static_cast<LSTATUS>(GetLastError()));
    ok = ok && stop_driver(svc) &&
         (DeleteService(svc) ||
          fail("deleting the driver service", static_cast<LSTATUS>(GetLastError())));
    if (ok)
        printf("krvsetup: driver service removed\n");
    if (svc)
        CloseServiceHandle(svc);
    CloseServiceHandle(scm);
    return ok ? 0 : 1;
}

} // namespace

int wmain(int argc, WCHAR** argv) {
    if (argc >= 3 && wcscmp(argv[1], TEXT("install")) == 0)
        return install(argc - 2, argv + 2);
    if (argc == 2 && wcscmp(argv[1], TEXT("remove")) == 0)
        return remove();
    printf("usage: krvsetup install CARD.json... | krvsetup remove\n");
    return 2;
}
