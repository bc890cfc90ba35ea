/*
 * Connects to the card service and exchanges packets with it, turning what goes wrong into a
 * Failure with the matching exit code. The constructor checks the service's state before it opens
 * the connection, so a Link that exists has been connected. call performs one request and throws
 * unless it succeeds, while driver_version reports its failure through a string, which
 * require_driver turns into a refusal. follow then reads a stream of packets over the same
 * connection until a limit, a silence or a lost connection ends it.
 */
#include "tools/cardctl/link.h"

#include "platform/src/core/machine_root.h"
#include "tools/cardctl/wire_codes.h"

#include <chrono>
#include <cstdio>
#include <sstream>

namespace cardctl {

const WCHAR kServiceName[] = TEXT("KARVO PCIE IO Expansion Control");

namespace {

// A client at a terminal waits for a busy service's next slot a little longer than the
// library does, and keeps the protocol's own time-outs for the rest of the handshake.
cardclient::ConnectOptions connect_options() {
    cardclient::ConnectOptions o;
    o.send_pipe_wait_ms = 3000;
    return o;
}

// Only the low byte is shown, always with two digits: 5 becomes "0x05".
std::string hex2(unsigned v) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", v & 0xFF);
    return text;
}

} // namespace

// Gives 0 whenever the state cannot be read, whether the manager, the service or the query fails.
// The states of Windows start at 1, so 0 is free for this, and state_name calls it "not
// installed".
DWORD service_state() {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!scm)
        return 0;
    SERVICE_STATUS st{};
    SC_HANDLE svc = OpenServiceW(scm, kServiceName, SERVICE_QUERY_STATUS);
    // The query runs only with an open service handle. The state is set back to 0 so that a failed
    // query leaves nothing behind.
    if (!svc || !QueryServiceStatus(svc, &st))
        st.dwCurrentState = 0;
    if (svc)
        CloseServiceHandle(svc);
    CloseServiceHandle(scm);
    return st.dwCurrentState;
}

std::string state_name(DWORD state) {
    switch (state) {
    case 0:
        return "not installed";
    case SERVICE_STOPPED:
        return "stopped";
    case SERVICE_START_PENDING:
        return "starting";
    case SERVICE_STOP_PENDING:
        return "stopping";
    case SERVICE_RUNNING:
        return "running";
    case SERVICE_CONTINUE_PENDING:
        return "continuing";
    case SERVICE_PAUSE_PENDING:
        return "pausing";
    case SERVICE_PAUSED:
        return "paused";
    }
    return "state " + std::to_string(state);
}

std::string root_folder() {
    return winsim::machine_root();
}

Link::Link() {
    // Checked first, so that a stopped service is reported by its state and not as a pipe that
    // cannot be opened.
    DWORD state = service_state();
    if (state != SERVICE_RUNNING)
        throw Failure(EXIT_NO_SERVICE, "the service is " + state_name(state) +
                                           " on the machine root " + root_folder() +
                                           " (WINSIM_ROOT)");
    int result = client_.open(connect_options());
    if (result != cardclient::CONNECT_OK) {
        // Stands for results without a case below; the number in the message still tells them
        // apart.
        const char* why = "no connection";
        switch (result) {
        case cardclient::SEND_PIPE_UNAVAILABLE:
        case cardclient::RECV_PIPE_UNAVAILABLE:
            why = "all of its pipes are busy (five clients at most)";
            break;
        case cardclient::NO_INIT_CMD:
            why = "it did not greet the connection within 1000 ms";
            break;
        }
        throw Failure(EXIT_NO_SERVICE, "cannot connect to the service: " + std::string(why) + " (" +
                                           std::to_string(result) + ")");
    }
}

cardclient::Packet Link::call(uint8_t type, uint8_t cmd, const std::vector<uint8_t>& payload,
                              const std::string& what, DWORD timeout_ms) {
    // Three outcomes: no reply within the time-out is EXIT_NO_REPLY, a result other than 1 is
    // EXIT_REFUSED with the error code explained, and otherwise the caller gets the packet and
    // need not check the result again.
    std::optional<cardclient::Packet> reply = client_.request(type, cmd, payload, timeout_ms);
    if (!reply)
        throw Failure(EXIT_NO_REPLY,
                      what + ": no reply within " + std::to_string(timeout_ms) + " ms");
    if (reply->header.result != 1)
        throw Failure(EXIT_REFUSED, what + ": refused with " + hex2(reply->header.error_code) +
                                        ", " + wire_meaning(type, cmd, reply->header.error_code));
    return *reply;
}

std::optional<std::string> Link::driver_version(std::string* why) {
    // Does not go through call, because a refusal or a missing reply is an answer here, not an
    // error to throw. `why` is written only when no version is returned, and must not be null
    // then.
    std::optional<cardclient::Packet> reply =
        client_.request(IPC_TYPE_INFORMATION, IPC_CMD_GET_DRIVER_VERSION, {}, 2000);
    // Without its driver the service answers with an empty version.
    if (reply && reply->header.result == 1 && !reply->payload.empty())
        return std::string(reply->payload.begin(), reply->payload.end());
    *why = !reply ? "no reply"
           : reply->header.result == 1
               ? "the driver gave the service no version"
               : wire_meaning(IPC_TYPE_INFORMATION, IPC_CMD_GET_DRIVER_VERSION,
                              reply->header.error_code);
    return std::nullopt;
}

void Link::require_driver(const std::string& what) {
    std::string why;
    // Meant to come before a verb relies on card data, since the service can still answer from
    // earlier reads when its driver is gone.
    if (!driver_version(&why))
        throw Failure(EXIT_REFUSED, what +
                                        ": the service runs but cannot reach the card's "
                                        "driver (" +
                                        why +
                                        "); what it keeps from earlier reads is not the "
                                        "card's state");
}

// Hands each matching packet to `on_packet` until `limit` of them were seen; 0 sets no limit. An
// `idle_ms` of 0 or less means that silence does not end it.
void follow(Link& link, const std::function<bool(const cardclient::Packet&)>& match,
            const std::function<void(const cardclient::Packet&)>& on_packet, long limit,
            long idle_ms, const std::function<void()>& between) {
    using steady = std::chrono::steady_clock;
    long seen = 0;
    steady::time_point last = steady::now();
    while (limit == 0 || seen < limit) {
        // Runs before every wait, and a wait lasts 200 ms at most, so the caller gets regular
        // turns even when nothing arrives.
        if (between)
            between();
        std::optional<cardclient::Packet> p = link.client().wait_packet(
            [&](const cardclient::Packet& q) {
                // Unsolicited packets are accepted even when the caller does not want them. They
                // are then passed over below, without counting towards the limit or restarting the
                // idle time.
                return match(q) || cardclient::is_unsolicited(q.header);
            },
            200);
        if (p && match(*p)) {
            on_packet(*p);
            ++seen;
            last = steady::now();
            continue;
        }
        // Looked at only after a wait without a match, so a matching packet that was received is
        // handled before the lost connection is reported.
        if (link.client().read_error() != 0)
            throw Failure(EXIT_NO_SERVICE, "the service closed the connection (error " +
                                               std::to_string(link.client().read_error()) + ")");
        // Silence is measured from the last match, or from the start, and tested only between
        // waits. With `idle_ms` 500 and nothing arriving, the waits end at about 200, 400 and 600
        // ms, and the third one returns.
        if (idle_ms > 0 && steady::now() - last >= std::chrono::milliseconds(idle_ms))
            return;
    }
}

// Appends the lowest byte first, whatever the machine's byte order: 0x01020304 becomes 04 03 02
// 01.
void put_u32(std::vector<uint8_t>& out, uint32_t value) {
    for (int k = 0; k < 4; ++k)
        out.push_back(static_cast<uint8_t>(value >> (8 * k)));
}

} // namespace cardctl
