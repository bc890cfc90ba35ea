// krvsetup: what the card's installer and Plug and Play do on a Windows machine with the
// stand-in driver (a 64-bit program: a kernel driver installed from a 32-bit process is
// marked for a 32-bit device host, which cannot load it).
//
//   krvsetup install CARD.json...   builds the card images, installs or updates the driver
//                                   service "KRVioCtl" with its card and port parameters,
//                                   writes the device tree: the port devices of the card's
//                                   bus enumerator, its I/O bus device, and the multi-I/O
//                                   card of the description with its ports; then the
//                                   program folder and its "Path" where the 32-bit service
//                                   reads it, and starts the driver
//   krvsetup remove                 stops and deletes the driver service
//   krvsetup comdb                  exit code 0 when the COM name database opens (install
//                                   asks a child this: Wine's database functions end the
//                                   program that calls them; the claims then go into the
//                                   database's registry image)
//
// The driver service's parameters are the card images ("Card1"...), the names of the
// cards' own serial ports ("Port0"...), and of the multi-I/O cards' ports
// ("MultiIoSerial0"... with "MultiIoSerial0Interface", "MultiIoParallel0"...). The device
// tree keeps the port names the ports had, as Windows keeps them; where the COM name
// database does not open, the numbers in use are those of the device tree alone and the
// claims are written into the database's registry image. Every step prints one line; the exit code
// is 0 when all of them succeeded.
#include "platform/win32.h"
#include "sim/config/card_config.h"
#include "sim/models/card_image.h"
#include "sim/pnp/bus_device.h"
#include "sim/pnp/com_devices.h"
#include "sim/pnp/multiio_devices.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using sim::pnp::set_sz;

const WCHAR kDriverService[] = TEXT("KRVioCtl");
const WCHAR kParamsKey[] = TEXT("SYSTEM\\CurrentControlSet\\Services\\KRVioCtl\\Parameters");
const WCHAR kInstallKey[] = TEXT("SOFTWARE\\KARVO\\IOExpansionCard");
const WCHAR kProgramFolder[] = TEXT("C:\\Program Files (x86)\\KARVO\\IoExpansionCard");
constexpr DWORD kFirstCom = 3;
constexpr DWORD kServiceWaitMs = 60000;

struct Port {
    uint32_t card;
    uint32_t channel;
    DWORD com;
    sim::pnp::WString instance;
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

// Whether the COM name database opens, asked of a child (`krvsetup comdb`): Wine's msports
// has its functions as stubs that end the program calling them.
bool comdb_opens() {
    WCHAR self[MAX_PATH] = {};
    DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return false;
    std::wstring command = std::wstring(TEXT("\"")) + self + TEXT("\" comdb");
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE nul =
        CreateFileW(TEXT("NUL"), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherit, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = startup.hStdOutput = startup.hStdError = nul;
    PROCESS_INFORMATION child{};
    DWORD code = 1;
    if (CreateProcessW(self, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                       &child)) {
        if (WaitForSingleObject(child.hProcess, kServiceWaitMs) != WAIT_OBJECT_0 ||
            !GetExitCodeProcess(child.hProcess, &code)) {
            TerminateProcess(child.hProcess, 1);
            code = 1;
        }
        CloseHandle(child.hThread);
        CloseHandle(child.hProcess);
    }
    if (nul != INVALID_HANDLE_VALUE)
        CloseHandle(nul);
    if (code != 0)
        printf("krvsetup: the COM name database does not open (its check ended with 0x%08lX): "
               "COM numbers from the device tree alone, claimed in its registry image\n",
               static_cast<unsigned long>(code));
    return code == 0;
}

// The check's end at an exception: the process ends with the exception's code at once,
// where the default handling starts a debugger first (under Wine about 0.4 s of every
// install).
LONG WINAPI end_with_the_exception(EXCEPTION_POINTERS*) {
    return EXCEPTION_EXECUTE_HANDLER;
}

int comdb_check() {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(end_with_the_exception);
    HCOMDB db = nullptr;
    LSTATUS r = ComDBOpen(&db);
    if (r == ERROR_SUCCESS)
        ComDBClose(db);
    return r == ERROR_SUCCESS ? 0 : 1;
}

// The numbers that ports of the device tree and the COM name database hold.
bool taken_numbers(sim::pnp::PortNumbers* taken) {
    taken->comdb = comdb_opens();
    std::string error = sim::pnp::taken_port_numbers(taken);
    if (!error.empty())
        printf("krvsetup: %s\n", error.c_str());
    return error.empty();
}

// The UART channels of the cards in card order and channel order, as the driver numbers
// its ports, each with its COM number: the one it had, or the next one nobody holds from
// COM3 up (COM1 and COM2 are the machine's own).
void number_ports(const std::vector<std::unique_ptr<sim::CardDescription>>& cards,
                  sim::pnp::PortNumbers* taken, std::vector<Port>* ports) {
    DWORD next = kFirstCom;
    for (uint32_t i = 0; i < cards.size(); ++i) {
        const sim::CardDescription& d = *cards[i];
        for (uint32_t c = 0; c < d.channel_total && c < sim::kMaxChannels; ++c) {
            if (d.channels[c].type != sim::channel_uart)
                continue;
            const sim::pnp::WString instance = sim::pnp::com_instance(i + 1, d.channels[c].number);
            Port p{i + 1, d.channels[c].number, sim::pnp::stored_com(instance), instance};
            if (!p.com) {
                while (taken->com.count(next))
                    ++next;
                p.com = next;
                taken->com.insert(next);
            }
            ports->push_back(p);
        }
    }
}

// The claim of a port's number in the COM name database; a port that kept its number
// from an earlier installation holds it already.
LSTATUS claim_com(DWORD com) {
    HCOMDB db = nullptr;
    LSTATUS r = ComDBOpen(&db);
    if (r == ERROR_SUCCESS) {
        r = ComDBClaimPort(db, com, FALSE, nullptr);
        ComDBClose(db);
    }
    return r == ERROR_SHARING_VIOLATION ? ERROR_SUCCESS : r;
}

bool write_port_devices(const std::vector<Port>& ports, bool claim) {
    for (const Port& p : ports) {
        std::string error = sim::pnp::write_com_device(p.instance, p.channel, p.com);
        if (!error.empty()) {
            printf("krvsetup: %s\n", error.c_str());
            return false;
        }
        if (LSTATUS r = claim ? claim_com(p.com) : ERROR_SUCCESS; r != ERROR_SUCCESS)
            return fail(("claiming the COM number of " + sim::pnp::narrow(p.instance)).c_str(), r);
        printf("krvsetup: card %u channel %u is COM%lu (\\Device\\KRVSerial%u)\n", p.card,
               p.channel, p.com, static_cast<unsigned>(&p - ports.data()));
    }
    return true;
}

// Where the COM name database does not open, the claims the Ports class installer makes go
// straight into the database's registry image (the "ComDB" value of the COM Name Arbiter,
// one bit a COM number from COM1 up), which the database's functions keep on Windows: the
// serial ports of the cards and of the multi-I/O cards, added to what others claim there.
bool write_claims_image(const std::vector<Port>& ports,
                        const std::vector<sim::pnp::MultiIoPort>& multiio) {
    const WCHAR arbiter[] = TEXT("SYSTEM\\CurrentControlSet\\Control\\COM Name Arbiter");
    std::vector<BYTE> image(COMDB_MIN_PORTS_ARBITRATED / 8, 0);
    HKEY key = nullptr;
    LSTATUS r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, arbiter, 0, nullptr, 0,
                                KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key, nullptr);
    if (r != ERROR_SUCCESS)
        return fail("opening the COM name database's registry image", r);
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, TEXT("ComDB"), nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        type == REG_BINARY && size > image.size())
        image.resize(size, 0);
    size = static_cast<DWORD>(image.size());
    if (RegQueryValueExW(key, TEXT("ComDB"), nullptr, &type, image.data(), &size) !=
            ERROR_SUCCESS ||
        type != REG_BINARY)
        std::fill(image.begin(), image.end(), BYTE{0});
    std::vector<DWORD> numbers;
    for (const Port& p : ports)
        numbers.push_back(p.com);
    for (const sim::pnp::MultiIoPort& p : multiio)
        if (p.serial)
            numbers.push_back(sim::pnp::port_number(p.name, TEXT("COM")));
    std::string claimed;
    for (DWORD com : numbers) {
        if (com < 1 || com > image.size() * 8)
            continue;
        image[(com - 1) / 8] |= static_cast<BYTE>(1u << ((com - 1) % 8));
        claimed += " COM" + std::to_string(com);
    }
    r = RegSetValueExW(key, TEXT("ComDB"), 0, REG_BINARY, image.data(),
                       static_cast<DWORD>(image.size()));
    RegCloseKey(key);
    if (r != ERROR_SUCCESS)
        return fail("writing the COM name database's registry image", r);
    printf("krvsetup: claimed in the COM name database's registry image:%s\n", claimed.c_str());
    return true;
}

// Each card's I/O bus device.
bool write_bus_devices(size_t cards) {
    for (uint32_t i = 1; i <= cards; ++i) {
        sim::pnp::WString id;
        std::string error = sim::pnp::write_bus_device(i, &id);
        if (!error.empty()) {
            printf("krvsetup: %s\n", error.c_str());
            return false;
        }
        printf("krvsetup: card %u bus device %s\n", i, sim::pnp::narrow(id).c_str());
    }
    return true;
}

// The multi-I/O cards of the descriptions with their ports, numbered after the ports of
// the cards' own bus enumerators.
bool write_multiio(const std::vector<std::optional<sim::MultiIoCardDescription>>& multiio,
                   sim::pnp::PortNumbers* taken, std::vector<sim::pnp::MultiIoPort>* ports) {
    bool any = false;
    for (const auto& card : multiio)
        any = any || card.has_value();
    std::string error = any ? sim::pnp::create_parport_parameters() : "";
    for (uint32_t i = 0; i < multiio.size() && error.empty(); ++i) {
        if (!multiio[i])
            continue;
        std::vector<sim::pnp::WString> devices;
        const size_t first = ports->size();
        error = sim::pnp::write_multiio_card(*multiio[i], i + 1, taken, &devices, ports);
        if (!error.empty())
            break;
        printf("krvsetup: card %u multi-I/O card %s\n", i + 1,
               sim::pnp::narrow(devices.front()).c_str());
        for (size_t p = first; p < ports->size(); ++p)
            printf("krvsetup: card %u multi-I/O port %u is %s (%s)\n", i + 1,
                   static_cast<unsigned>(p - first), sim::pnp::narrow((*ports)[p].name).c_str(),
                   sim::pnp::narrow((*ports)[p].target).c_str());
    }
    if (!error.empty())
        printf("krvsetup: %s\n", error.c_str());
    return error.empty();
}

// The driver's parameters, replacing any of an earlier installation: the card images, the
// names of the cards' own serial ports, and the multi-I/O cards' ports with the name and
// (for a serial port) the interface capabilities and mode of each.
bool write_parameters(const std::vector<std::vector<uint8_t>>& images,
                      const std::vector<Port>& ports,
                      const std::vector<sim::pnp::MultiIoPort>& multiio) {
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
    for (size_t n = 0; n < multiio.size() && r == ERROR_SUCCESS; ++n) {
        const sim::pnp::MultiIoPort& p = multiio[n];
        const std::wstring value =
            (p.serial ? TEXT("MultiIoSerial") : TEXT("MultiIoParallel")) + number(p.driver_port);
        r = set_sz(key, value.c_str(), p.name);
        const BYTE state[2] = {p.caps, p.mode};
        if (r == ERROR_SUCCESS && p.serial)
            r = RegSetValueExW(key, (value + TEXT("Interface")).c_str(), 0, REG_BINARY, state,
                               sizeof state);
    }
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
    std::vector<std::optional<sim::MultiIoCardDescription>> multiio;
    std::vector<std::vector<uint8_t>> images;
    for (int i = 0; i < argc; ++i) {
        auto d = std::make_unique<sim::CardDescription>();
        sim::MultiIoCardDescription m;
        bool has_multiio = false;
        std::string error = sim::load_card_file(narrow(argv[i]), *d);
        if (error.empty())
            error = sim::load_multiio_file(narrow(argv[i]), m, &has_multiio);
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
        multiio.push_back(has_multiio ? std::optional<sim::MultiIoCardDescription>(m)
                                      : std::nullopt);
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
    std::vector<sim::pnp::MultiIoPort> multiio_ports;
    sim::pnp::PortNumbers taken;
    ok = ok && taken_numbers(&taken);
    if (ok)
        number_ports(cards, &taken, &ports);
    ok = ok && write_port_devices(ports, taken.comdb) && write_bus_devices(cards.size()) &&
         write_multiio(multiio, &taken, &multiio_ports) &&
         (taken.comdb || write_claims_image(ports, multiio_ports)) &&
         write_parameters(images, ports, multiio_ports) && write_program_folder();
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
    if (argc == 2 && wcscmp(argv[1], TEXT("comdb")) == 0)
        return comdb_check();
    printf("usage: krvsetup install CARD.json...  install or update the driver with these cards, "
           "their devices\n"
           "                                      and the program folder, and start the driver\n"
           "       krvsetup remove                stop and delete the driver service\n"
           "       krvsetup comdb                 exit code 0 when the COM name database opens\n");
    return 2;
}
