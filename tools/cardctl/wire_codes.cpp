/*
 * Turns the failure byte of a reply into a sentence for the user, given the command family and the
 * command it answered. One constant table holds the sentences, and wire_meaning walks it from the
 * top until a row fits. A row may leave the family or the command open, so the order of rows is
 * part of the meaning: a row with open fields placed too early would hide a narrower one for the
 * same byte. A byte that fits no row still gets a general sentence.
 */
#include "tools/cardctl/wire_codes.h"

#include "protocol/commands.h"
#include "protocol/ipc_packet.h"

namespace cardctl {

namespace {

// Family and command arrive as uint8_t, 0 to 255, so -1 cannot be mistaken for a real one.
constexpr int kAnyType = -1;
constexpr int kAnyCmd = -1;

// The first two fields are int so that they can hold -1 beside the byte values. The words are
// string literals, which live as long as the program, so a row owns nothing.
struct Meaning {
    int type; // the command family the code is answered in, or kAnyType
    int cmd;  // the command, or kAnyCmd
    // The low byte of the number in the row's words, so the two must be changed together. For a
    // negative code add 256: -213 gives 43, which is 0x2B. For a Win32 error keep the last two
    // hexadecimal digits: 1167 is 0x48F and gives 0x8F, as would 143, so the byte alone cannot
    // tell such errors apart.
    uint8_t code;
    const char* words;
};

// A code the service gives one meaning in a family comes before the same byte's meaning
// elsewhere: the first entry that fits is taken.
const Meaning kMeanings[] = {
    // The firmware update's own outcomes.
    {IPC_TYPE_INFORMATION, IPC_CMD_CARD_FIRMWARE_UPDATE, 0x2B,
     "the service cannot open the firmware file (-213)"},
    {IPC_TYPE_INFORMATION, IPC_CMD_CARD_FIRMWARE_UPDATE, 0x2A,
     "the firmware file is shorter than its 128-byte header (-214)"},
    {IPC_TYPE_INFORMATION, IPC_CMD_CARD_FIRMWARE_UPDATE, 0x29,
     "the firmware file is shorter than the image (-215)"},
    {IPC_TYPE_INFORMATION, IPC_CMD_CARD_FIRMWARE_UPDATE, 0x28,
     "the firmware file's path is too long (-216)"},
    {IPC_TYPE_INFORMATION, IPC_CMD_CARD_FIRMWARE_UPDATE, 0x26,
     "the image is larger than the card's flash, nothing was erased (-218; the service's log "
     "names both sizes)"},
    // The CAN controllers and their SPI channel.
    {IPC_TYPE_SPI, kAnyCmd, 0x30, "no CAN controller at that slot (-208)"},
    {IPC_TYPE_SPI, kAnyCmd, 0xAD, "the device is not a CAN controller (-83)"},
    {IPC_TYPE_SPI, kAnyCmd, 0xB7, "the channel is not an SPI channel (-73)"},
    {IPC_TYPE_SPI, kAnyCmd, 0xA5, "the controller has no frame waiting (-91)"},
    {IPC_TYPE_SPI, kAnyCmd, 0xA4,
     "the CAN controller did not reach the mode it was asked for (-92)"},
    {IPC_TYPE_SPI, kAnyCmd, 0xA3,
     "the SPI controller never finished a transfer with the CAN controller (-93)"},
    {IPC_TYPE_SPI, kAnyCmd, 0xA2,
     "the frame was not acknowledged and was withdrawn (-94): check the other node's bit rate "
     "and the bus termination"},
    {IPC_TYPE_SPI, kAnyCmd, 0xA1, "the controller is in listen-only mode and does not send (-95)"},
    {IPC_TYPE_SPI, kAnyCmd, 0xA0,
     "the frame was not sent and the controller is error-passive (-96): its transmit error "
     "count is 128 or more"},
    {IPC_TYPE_SPI, kAnyCmd, 0x9F,
     "the controller is bus-off and sends nothing until it has recovered (-97)"},
    {IPC_TYPE_SPI, kAnyCmd, 0xC1, "no frame is queued (-63)"},
    {IPC_TYPE_DIO, kAnyCmd, 0xC1, "no input edge is queued (-63)"},
    {IPC_TYPE_DIO, kAnyCmd, 0xC0, "the queue of input edges is full: edges were dropped (-64)"},
    // The service's codes in every family.
    {kAnyType, kAnyCmd, 0x00, "the service does not know this command"},
    {kAnyType, kAnyCmd, IPC_ERR_PARAMETER,
     "a number is out of range or the channel is of another kind (-209)"},
    {kAnyType, kAnyCmd, IPC_ERR_CHANNEL_NOT_FOUND, "the card has no such channel (-207)"},
    {kAnyType, kAnyCmd, IPC_ERR_CARD_NOT_FOUND, "no card has that index (-206)"},
    {kAnyType, kAnyCmd, 0x33, "the service's pipe server is not ready (-205)"},
    {kAnyType, kAnyCmd, IPC_ERR_DRIVER_NOT_READY, "the service has no driver (-204)"},
    {kAnyType, kAnyCmd, 0x2C, "the card's configuration channel cannot program its flash (-212)"},
    {kAnyType, kAnyCmd, 0x27,
     "the card's flash refused the operation, an address outside the flash (-217)"},
    {kAnyType, kAnyCmd, 0x23, "the service could not start the thread that serves this (-221)"},
    {kAnyType, kAnyCmd, 0x22, "the thread that serves this is running already (-222)"},
    {kAnyType, kAnyCmd, 0x21, "the thread that serves this is not running (-223)"},
    {kAnyType, kAnyCmd, 0x20, "the thread that serves this is stopping (-224)"},
    {kAnyType, kAnyCmd, 0x9D, "the card's flash controller stayed busy (-99)"},
    {kAnyType, kAnyCmd, 0x9B, "the port has no entry in the registry's serial port map (-101)"},
    {kAnyType, kAnyCmd, 0x9A, "the port's registry value cannot be read or written (-102)"},
    {kAnyType, kAnyCmd, 0xFC, "the driver's control device cannot be opened (-4)"},
    // Win32 errors of the driver's requests, by their low byte.
    {kAnyType, kAnyCmd, 0x8F, "the card is no longer connected (Win32 error 1167)"},
    {kAnyType, kAnyCmd, 0x1F, "the driver failed the request (Win32 error 31)"},
    {kAnyType, kAnyCmd, 0x57, "the driver refused the request's parameters (Win32 error 87)"},
    {kAnyType, kAnyCmd, 0x7A, "the driver's reply did not fit (Win32 error 122)"},
    {kAnyType, kAnyCmd, 0x01, "the driver does not know the request (Win32 error 1)"},
    {kAnyType, kAnyCmd, 0x02, "the driver's control device is gone (Win32 error 2)"},
    {kAnyType, kAnyCmd, 0x05, "the driver's control device refused access (Win32 error 5)"},
    {kAnyType, kAnyCmd, 0xE6, "the driver could not reach the request's buffer (Win32 error 998)"},
};

} // namespace

// The same byte can mean different things: 0xC1 is "no frame is queued" for IPC_TYPE_SPI and "no
// input edge is queued" for IPC_TYPE_DIO, and in another family it fits no row. Callers must pass
// the family and command of the request that failed, not only the code.
std::string wire_meaning(uint8_t type, uint8_t cmd, uint8_t code) {
    // The byte must match exactly, while family and command match either by value or through their
    // open marker.
    for (const Meaning& m : kMeanings)
        if (m.code == code && (m.type == kAnyType || m.type == type) &&
            (m.cmd == kAnyCmd || m.cmd == cmd))
            return m.words;
    // Also reached by a listed byte outside its own family or command, such as 0x2B from anything
    // but the firmware update. The result is therefore never an empty string.
    return "the low byte of a driver or system error the service does not name";
}

} // namespace cardctl
