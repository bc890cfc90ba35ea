// krvprobe: looks at the card stack from outside, as a program of the machine would, and
// measures it. The same source runs on Windows (under Wine, against krvioctl.sys and the
// installed service) and on Linux (against cardsim and the service there).
//
//   krvprobe driver SECONDS      the driver's card count and version, then requests per
//                                second, for SECONDS each: memory reads the service's way
//                                (open, one request, close) and on one open handle, I/O
//                                reads and card counts on one handle
//   krvprobe ports               every port of the serial device map: it opens by its DOS
//                                name, is one user's at a time, and its interface mode
//                                is set and read back through the serial driver
//   krvprobe service MS CARDS    waits up to MS for the running service to list CARDS
//                                cards over its pipes (a card is listed once its discovery
//                                is complete); prints the card count, the driver version it
//                                reports, and how long the wait took
//   krvprobe can-send COUNT      sends COUNT single frames on CAN1 through the service, one
//                                at a time, each with the client's own 1000 ms wait for its
//                                reply; prints the replies' median and longest time and how
//                                many did not come within the wait
//
// Exit code 0 when everything asked for answered.
#include "client/card_client.h"
#include "platform/win32.h"
#include "protocol/ipc_packet.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr DWORD kGetCardCount = 0x9C402400;
constexpr DWORD kGetDriverVersion = 0x9C402410;
constexpr DWORD kIoRead = 0x9C40280C;
constexpr DWORD kIoRequestBytes = 268;
constexpr DWORD kIoDataBytes = 256;
constexpr DWORD kMemoryRead = 0x9C402814;
constexpr DWORD kMemRequestBytes = 16396;
constexpr DWORD kMemDataBytes = 16384;
constexpr DWORD kSerialGetCaps = 0x9C403000;
constexpr DWORD kSerialGetInterfaceMode = 0x9C403004;
constexpr DWORD kSerialSetInterfaceMode = 0x9C403008;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string narrow(const WCHAR* s) {
    char out[256] = {};
    WideCharToMultiByte(CP_ACP, 0, s, -1, out, sizeof out - 1, nullptr, nullptr);
    return out;
}

HANDLE open_driver() {
    return CreateFileW(TEXT("\\\\.\\KRVioCtl"), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

int probe_driver(double seconds) {
    HANDLE h = open_driver();
    if (h == INVALID_HANDLE_VALUE) {
        printf("krvprobe: the driver does not open: error %lu\n",
               static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    uint8_t count[4] = {};
    char version[64] = {};
    DWORD got = 0;
    bool ok = DeviceIoControl(h, kGetCardCount, nullptr, 0, count, 4, &got, nullptr) && got == 4;
    ok = ok && DeviceIoControl(h, kGetDriverVersion, nullptr, 0, version, 64, &got, nullptr);
    version[63] = 0;
    if (!ok) {
        printf("krvprobe: the driver does not answer: error %lu\n",
               static_cast<unsigned long>(GetLastError()));
        CloseHandle(h);
        return 1;
    }
    printf("krvprobe: driver cards %u version %s\n", count[0] | count[1] << 8, version);

    // The service's discovery read (one word of card 1's memory, with the 16 KiB buffers
    // every memory request carries), a byte of I/O space (the UARTs' small buffers), and
    // the card count (no model, no clock).
    static uint8_t mem_in[kMemRequestBytes], mem_out[kMemDataBytes];
    mem_in[0] = 1;
    mem_in[8] = 1;
    uint8_t io_in[kIoRequestBytes] = {1, 0, 0, 0, 0x0E, 0, 0, 0, 1}, io_out[kIoDataBytes];
    auto memory = [&](HANDLE dev) {
        return DeviceIoControl(dev, kMemoryRead, mem_in, kMemRequestBytes, mem_out, kMemDataBytes,
                               &got, nullptr) &&
               got == 4;
    };
    auto io = [&](HANDLE dev) {
        return DeviceIoControl(dev, kIoRead, io_in, kIoRequestBytes, io_out, kIoDataBytes, &got,
                               nullptr) &&
               got == 1;
    };
    auto cards = [&](HANDLE dev) {
        return DeviceIoControl(dev, kGetCardCount, nullptr, 0, count, 4, &got, nullptr) && got == 4;
    };
    // Requests per second of one kind, on `h` or (null) with an open and a close each, as
    // the service makes every request.
    auto rate = [&](auto request, HANDLE dev) {
        long n = 0;
        auto t = Clock::now();
        while (ok && seconds_since(t) < seconds) {
            HANDLE each = dev ? dev : open_driver();
            ok = each != INVALID_HANDLE_VALUE && request(each);
            if (!dev && each != INVALID_HANDLE_VALUE)
                CloseHandle(each);
            ++n;
        }
        return n / seconds_since(t);
    };
    double memory_each = rate(memory, nullptr);
    double memory_one = rate(memory, h);
    double io_one = rate(io, h);
    double cards_one = rate(cards, h);
    CloseHandle(h);
    if (!ok) {
        printf("krvprobe: a request failed: error %lu\n",
               static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    printf("krvprobe: requests per second: memory read %.0f with an open and a close each, "
           "%.0f on one handle; I/O read %.0f, card count %.0f on one handle\n",
           memory_each, memory_one, io_one, cards_one);
    return 0;
}

bool serial_byte(HANDLE port, DWORD code, uint8_t* value) {
    DWORD got = 0;
    bool set = code == kSerialSetInterfaceMode;
    return DeviceIoControl(port, code, set ? value : nullptr, set ? 1 : 0, set ? nullptr : value,
                           set ? 0 : 1, &got, nullptr) &&
           got == (set ? 0u : 1u);
}

// One port: opened by its DOS name, refused to a second user, and an RS-485 mode with
// termination (within what the port's capabilities allow) read back as it was set.
bool probe_port(const WCHAR* device, const WCHAR* com) {
    std::basic_string<WCHAR> path = std::basic_string<WCHAR>(TEXT("\\\\.\\")) + com;
    HANDLE port = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              0, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
        printf("krvprobe: %s does not open: error %lu\n", narrow(com).c_str(),
               static_cast<unsigned long>(GetLastError()));
        return false;
    }
    // Windows refuses the second open; Wine opens it although the driver refused the
    // create, and the driver then refuses its requests.
    HANDLE second = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    DWORD second_error = second == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    const char* refused = "at the open";
    if (second != INVALID_HANDLE_VALUE) {
        uint8_t ignored = 0;
        refused = "at its first request";
        if (!serial_byte(second, kSerialGetCaps, &ignored))
            second_error = GetLastError();
        CloseHandle(second);
    }
    uint8_t caps = 0, before = 0, after = 0;
    bool ok = serial_byte(port, kSerialGetCaps, &caps) &&
              serial_byte(port, kSerialGetInterfaceMode, &before);
    uint8_t mode = (caps & 0x04) ? static_cast<uint8_t>(0x04 | (caps & 0x80)) : before;
    ok = ok && serial_byte(port, kSerialSetInterfaceMode, &mode) &&
         serial_byte(port, kSerialGetInterfaceMode, &after);
    CloseHandle(port);
    printf("krvprobe: %s (%s) caps 0x%02X mode 0x%02X set 0x%02X read 0x%02X, a second user "
           "refused %s with error %lu\n",
           narrow(com).c_str(), narrow(device).c_str(), caps, before, mode, after, refused,
           static_cast<unsigned long>(second_error));
    return ok && after == mode && second_error == ERROR_ACCESS_DENIED;
}

int probe_ports() {
    HKEY map = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, TEXT("HARDWARE\\DEVICEMAP\\SERIALCOMM"), 0, KEY_READ,
                      &map) != ERROR_SUCCESS) {
        printf("krvprobe: no serial device map\n");
        return 1;
    }
    int ports = 0, failed = 0;
    for (DWORD i = 0;; ++i) {
        WCHAR name[128], com[32];
        DWORD name_len = 128, com_bytes = sizeof com - sizeof(WCHAR), type = 0;
        std::memset(com, 0, sizeof com);
        if (RegEnumValueW(map, i, name, &name_len, nullptr, &type, reinterpret_cast<BYTE*>(com),
                          &com_bytes) != ERROR_SUCCESS)
            break;
        if (type != REG_SZ ||
            std::basic_string<WCHAR>(name).rfind(TEXT("\\Device\\KRVSerial"), 0) != 0)
            continue;
        ++ports;
        failed += probe_port(name, com) ? 0 : 1;
    }
    RegCloseKey(map);
    printf("krvprobe: %d ports, %d failed\n", ports, failed);
    return ports && !failed ? 0 : 1;
}

int probe_service(long deadline_ms, uint32_t expected) {
    auto t = Clock::now();
    cardclient::Client client;
    uint32_t cards = 0;
    std::string version;
    while (seconds_since(t) * 1000 < deadline_ms) {
        if (!client.is_open() && client.open() != cardclient::CONNECT_OK) {
            Sleep(100);
            continue;
        }
        auto reply = client.request(IPC_TYPE_INFORMATION, IPC_CMD_GET_PC_CARD_AMOUNT);
        if (reply && reply->header.result == 1 && reply->payload.size() >= kCardAmountReplySize)
            cards = get_u32_le(reply->payload.data() + kCardAmountOffset);
        if (cards >= expected)
            break;
        Sleep(100);
    }
    double waited = seconds_since(t);
    if (cards < expected) {
        printf("krvprobe: the service listed %u of %u cards within %ld ms\n", cards, expected,
               deadline_ms);
        return 1;
    }
    auto reply = client.request(IPC_TYPE_INFORMATION, IPC_CMD_GET_DRIVER_VERSION);
    if (reply && reply->header.result == 1)
        version.assign(reply->payload.begin(), reply->payload.end());
    version = version.c_str();
    client.close();
    printf("krvprobe: service cards %u driver version %s after %.2f s\n", cards, version.c_str(),
           waited);
    return version.empty() ? 1 : 0;
}

int probe_can_send(long count) {
    cardclient::Client client;
    if (client.open() != cardclient::CONNECT_OK) {
        printf("krvprobe: the service's pipes do not open\n");
        return 1;
    }
    // CAN1 by its number, a frame of one byte.
    std::vector<uint8_t> payload(kIpcCanIndexFormParamsOffset + kCanSendSize, 0);
    payload[kIpcCanNumberOffset] = 1;
    payload[kIpcCanIndexFormParamsOffset + kCanSendDlcOffset] = 1;
    payload[kIpcCanIndexFormParamsOffset + kCanSendDataOffset] = 0x5A;
    std::vector<double> times;
    long missing = 0;
    for (long k = 0; k < count; ++k) {
        auto t = Clock::now();
        auto reply = client.request(IPC_TYPE_SPI, IPC_CMD_SEND_CAN_DATA_BY_INDEX, payload, 1000);
        if (!reply) {
            ++missing;
            continue;
        }
        times.push_back(seconds_since(t) * 1000);
    }
    client.close();
    std::sort(times.begin(), times.end());
    double median = times.empty() ? 0 : times[times.size() / 2];
    double longest = times.empty() ? 0 : times.back();
    printf("krvprobe: %ld CAN sends, replies median %.1f ms, longest %.1f ms, %ld without a "
           "reply within 1000 ms\n",
           count, median, longest, missing);
    return missing == 0 && !times.empty() ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "driver") == 0)
        return probe_driver(std::atof(argv[2]));
    if (argc == 2 && std::strcmp(argv[1], "ports") == 0)
        return probe_ports();
    if (argc == 4 && std::strcmp(argv[1], "service") == 0 && std::atol(argv[3]) > 0)
        return probe_service(std::atol(argv[2]), static_cast<uint32_t>(std::atol(argv[3])));
    if (argc == 3 && std::strcmp(argv[1], "can-send") == 0 && std::atol(argv[2]) > 0)
        return probe_can_send(std::atol(argv[2]));
    printf("usage: krvprobe driver SECONDS | krvprobe ports | krvprobe service MS CARDS | "
           "krvprobe can-send COUNT\n");
    return 2;
}
