#include "tools/cardctl/link.h"

#include "platform/src/core/machine_root.h"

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

std::string hex2(unsigned v) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", v & 0xFF);
    return text;
}

} // namespace

DWORD service_state() {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!scm)
        return 0;
    SERVICE_STATUS st{};
    SC_HANDLE svc = OpenServiceW(scm, kServiceName, SERVICE_QUERY_STATUS);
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

std::string wire_meaning(uint8_t type, uint8_t cmd, uint8_t code) {
    switch (code) {
    case 0x00:
        return "the service does not know this command";
    case IPC_ERR_PARAMETER:
        return "a number is out of range or the channel is of another kind (-209)";
    case IPC_ERR_CHANNEL_NOT_FOUND:
        return "the card has no such channel (-207)";
    case IPC_ERR_CARD_NOT_FOUND:
        return "no card has that index (-206)";
    case IPC_ERR_DRIVER_NOT_READY:
        return "the service has no driver (-204)";
    case 0x33:
        return "the service's pipe server is not ready (-205)";
    case 0xFC:
        return "the driver's control device cannot be opened (-4)";
    case 0x9D:
        return "the card's flash controller stayed busy (-99)";
    case 0x2C:
        return "the card's configuration channel cannot program its flash (-212)";
    case 0x27:
        return "the card's flash refused the operation, an address outside the flash (-217)";
    }
    if (type == IPC_TYPE_INFORMATION && cmd == IPC_CMD_CARD_FIRMWARE_UPDATE) {
        switch (code) {
        case 0x2B:
            return "the service cannot open the firmware file (-213)";
        case 0x2A:
            return "the firmware file is shorter than its 128-byte header (-214)";
        case 0x29:
            return "the firmware file is shorter than the image (-215)";
        case 0x28:
            return "the firmware file's path is too long (-216)";
        case 0x26:
            return "the image is larger than the card's flash, nothing was erased (-218; the "
                   "service's log names both sizes)";
        }
    }
    if (type == IPC_TYPE_SPI) {
        switch (code) {
        case 0x30:
            return "no CAN controller at that slot";
        case 0xAD:
            return "the device is not a CAN controller";
        case 0xB7:
            return "the channel is not an SPI channel";
        case 0xA5:
            return "the controller has no frame waiting (-91)";
        case 0xA4:
            return "the CAN controller did not reach the mode it was asked for (-92)";
        case 0xA3:
            return "the SPI controller never finished a transfer with the CAN controller (-93)";
        case 0xA2:
            return "the frame was not acknowledged and was withdrawn (-94): check the other "
                   "node's bit rate and the bus termination";
        case 0xA1:
            return "the controller is in listen-only mode and does not send (-95)";
        case 0xC1:
            return "no frame is queued (-63)";
        }
    }
    return "the low byte of a driver or system error";
}

Link::Link() {
    DWORD state = service_state();
    if (state != SERVICE_RUNNING)
        throw Failure(EXIT_NO_SERVICE, "the service is " + state_name(state) +
                                           " on the machine root " + root_folder() +
                                           " (WINSIM_ROOT)");
    int result = client_.open(connect_options());
    if (result != cardclient::CONNECT_OK) {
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
    std::optional<cardclient::Packet> reply = client_.request(type, cmd, payload, timeout_ms);
    if (!reply)
        throw Failure(EXIT_NO_REPLY,
                      what + ": no reply within " + std::to_string(timeout_ms) + " ms");
    if (reply->header.result != 1)
        throw Failure(EXIT_REFUSED, what + ": refused with " + hex2(reply->header.error_code) +
                                        ", " + wire_meaning(type, cmd, reply->header.error_code));
    return *reply;
}

void put_u32(std::vector<uint8_t>& out, uint32_t value) {
    for (int k = 0; k < 4; ++k)
        out.push_back(static_cast<uint8_t>(value >> (8 * k)));
}

namespace {

Channel decode_channel(int number, const std::vector<uint8_t>& p) {
    Channel c;
    c.number = number;
    c.type = p.size() > 1 ? p[1] : 0;
    if (c.type == 1 && p.size() >= 16) {
        c.com_number = p[3];
    } else if (c.type == 2 && p.size() >= 1160) {
        int bank_count = p[5] < 32 ? p[5] : 32;
        for (int b = 0; b < bank_count; ++b) {
            const uint8_t* r = p.data() + 8 + 36 * b;
            Bank bank;
            bank.number = b;
            bank.type = r[1];
            int count = r[0] < 32 ? r[0] : 32;
            for (int k = 0; k < count; ++k)
                bank.io_numbers.push_back(r[4 + k]);
            c.banks.push_back(bank);
        }
    } else if (c.type == 3 && p.size() >= 204) {
        int device_count = p[5] < 16 ? p[5] : 16;
        for (int d = 0; d < device_count; ++d) {
            const uint8_t* r = p.data() + 12 + 12 * d;
            CanDevice dev;
            dev.slot = d;
            dev.can_number = r[3];
            const char* name = reinterpret_cast<const char*>(r + 4);
            size_t length = 0;
            while (length < 8 && name[length])
                ++length;
            dev.name.assign(name, length);
            c.devices.push_back(dev);
        }
    }
    return c;
}

} // namespace

std::vector<Card> read_inventory(Link& link) {
    cardclient::Packet amount = link.call(IPC_TYPE_INFORMATION, IPC_CMD_GET_PC_CARD_AMOUNT, {},
                                          "reading the number of cards");
    int count =
        amount.payload.size() >= 4 ? static_cast<int>(get_u32_le(amount.payload.data())) : 0;
    std::vector<Card> cards;
    for (int index = 1; index <= 255 && static_cast<int>(cards.size()) < count; ++index) {
        std::vector<uint8_t> request;
        put_u32(request, static_cast<uint32_t>(index));
        std::optional<cardclient::Packet> info =
            link.client().request(IPC_TYPE_INFORMATION, IPC_CMD_GET_CARD_INFO, request, 3000);
        if (!info)
            throw Failure(EXIT_NO_REPLY,
                          "reading card " + std::to_string(index) + ": no reply within 3000 ms");
        if (info->header.result != 1 || info->payload.size() < 148)
            continue;
        const std::vector<uint8_t>& p = info->payload;
        Card card;
        card.index = p[0];
        card.id0 = p[1];
        card.id1 = p[2];
        card.channel_count = p[3];
        size_t length = 0;
        while (length < 16 && p[4 + length])
            ++length;
        card.info.assign(reinterpret_cast<const char*>(p.data() + 4), length);
        for (int j = 0; j < card.channel_count && j < 64; ++j) {
            std::vector<uint8_t> ch = request;
            ch.push_back(static_cast<uint8_t>(j));
            cardclient::Packet reply = link.call(IPC_TYPE_INFORMATION, IPC_CMD_GET_CHANNEL_INFO, ch,
                                                 "reading channel " + std::to_string(j) +
                                                     " of card " + std::to_string(index));
            if (!reply.payload.empty())
                card.channels.push_back(decode_channel(j, reply.payload));
        }
        cards.push_back(card);
    }
    return cards;
}

Place find_can(const std::vector<Card>& cards, int can_number) {
    for (const Card& card : cards)
        for (const Channel& c : card.channels)
            for (const CanDevice& d : c.devices)
                if (can_number > 0 && d.can_number == can_number)
                    return {card.index, c.number, d.slot};
    throw Failure(EXIT_NOT_FOUND, "no CAN controller has the number " + std::to_string(can_number));
}

Place find_com(const std::vector<Card>& cards, int com_number) {
    for (const Card& card : cards)
        for (const Channel& c : card.channels)
            if (c.type == 1 && com_number > 0 && c.com_number == com_number)
                return {card.index, c.number, 0};
    throw Failure(EXIT_NOT_FOUND, "no port of the cards is COM" + std::to_string(com_number));
}

const char* channel_type_name(int type) {
    static const char* const names[] = {"config", "uart", "dio", "spi"};
    return type >= 0 && type < 4 ? names[type] : "unknown";
}

const char* bank_type_name(int type) {
    static const char* const names[] = {"?", "di", "do", "dio"};
    return type >= 1 && type <= 3 ? names[type] : "?";
}

} // namespace cardctl
