// krvprobe: looks at the card stack from outside, as a program of the machine would, and
// measures it. The same source runs on Windows (under Wine, against krvioctl.sys and the
// installed service) and on Linux (against cardsim and the service there).
//
//   krvprobe driver SECONDS      the driver's card count and version, then requests per
//                                second for SECONDS each: the service's way (open, one
//                                request, close) and on one open handle
//   krvprobe service MS          waits up to MS for the running service to list a card
//                                over its pipes; prints the card count, the driver version
//                                it reports, and how long the wait took
//
// Exit code 0 when everything asked for answered.
#include "client/card_client.h"
#include "platform/win32.h"
#include "protocol/ipc_packet.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr DWORD kGetCardCount = 0x9C402400;
constexpr DWORD kGetDriverVersion = 0x9C402410;
constexpr DWORD kMemoryRead = 0x9C402814;
constexpr DWORD kMemRequestBytes = 16396;
constexpr DWORD kMemDataBytes = 16384;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

HANDLE open_driver() {
    return CreateFileW(TEXT("\\\\.\\KRVioCtl"), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

// The service's discovery read: one word of card 1's memory.
bool read_word(HANDLE h, uint8_t* in, uint8_t* out) {
    DWORD got = 0;
    return DeviceIoControl(h, kMemoryRead, in, kMemRequestBytes, out, kMemDataBytes, &got,
                           nullptr) &&
           got == 4;
}

int probe_driver(double seconds) {
    HANDLE h = open_driver();
    if (h == INVALID_HANDLE_VALUE) {
        printf("krvprobe: the driver does not open: error %lu\n", static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    uint8_t count[4] = {};
    char version[64] = {};
    DWORD got = 0;
    bool ok = DeviceIoControl(h, kGetCardCount, nullptr, 0, count, 4, &got, nullptr) && got == 4;
    ok = ok && DeviceIoControl(h, kGetDriverVersion, nullptr, 0, version, 64, &got, nullptr);
    version[63] = 0;
    if (!ok) {
        printf("krvprobe: the driver does not answer: error %lu\n", static_cast<unsigned long>(GetLastError()));
        CloseHandle(h);
        return 1;
    }
    printf("krvprobe: driver cards %u version %s\n", count[0] | count[1] << 8, version);

    static uint8_t in[kMemRequestBytes], out[kMemDataBytes];
    in[0] = 1;  // card 1
    in[8] = 1;  // one word at offset 0
    long n = 0; // one handle, many requests
    auto t = Clock::now();
    while (ok && seconds_since(t) < seconds) {
        ok = read_word(h, in, out);
        ++n;
    }
    CloseHandle(h);
    double one_handle = n / seconds_since(t);
    n = 0; // open, request, close: what the service does for every request
    t = Clock::now();
    while (ok && seconds_since(t) < seconds) {
        HANDLE each = open_driver();
        ok = each != INVALID_HANDLE_VALUE && read_word(each, in, out);
        if (each != INVALID_HANDLE_VALUE)
            CloseHandle(each);
        ++n;
    }
    double each_open = n / seconds_since(t);
    if (!ok) {
        printf("krvprobe: a request failed: error %lu\n", static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    printf("krvprobe: requests per second: %.0f on one handle, %.0f with an open and a close "
           "each\n",
           one_handle, each_open);
    return 0;
}

int probe_service(long deadline_ms) {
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
        if (reply && reply->header.result == 1 && reply->payload.size() >= 4)
            cards = reply->payload[0] | reply->payload[1] << 8;
        if (cards)
            break;
        Sleep(100);
    }
    double waited = seconds_since(t);
    if (!cards) {
        printf("krvprobe: the service listed no card within %ld ms\n", deadline_ms);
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

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "driver") == 0)
        return probe_driver(std::atof(argv[2]));
    if (argc == 3 && std::strcmp(argv[1], "service") == 0)
        return probe_service(std::atol(argv[2]));
    printf("usage: krvprobe driver SECONDS | krvprobe service MS\n");
    return 2;
}
