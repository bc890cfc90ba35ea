// The MCP25625 CAN controllers behind an SPI channel, reached one SPI transaction at a
// time: register read, write and status accessors, the fetch of a received frame, the
// identifier and bit-timing encodings, the CAN state kept for each device, and the chip
// set-up at discovery and before each frame the send thread sends. Defined by part:
// mcp25625_registers.cpp (encodings, register image), can_state.cpp, mcp25625_access.cpp
// (the accessors), mcp25625_frames.cpp (receive and transmit), mcp25625_setup.cpp.
#pragma once

#include "cardsvc/card/driver.h"
#include "cardsvc/card/objects.h"

#include <cstdint>

// Get_MCP25625_data: no frame waits in the receive buffers.
constexpr int MCP25625_RX_EMPTY = -91;
// The chip did not reach the mode it was asked for in time.
constexpr int MCP25625_MODE_TIMEOUT = -92;
// The SPI controller never showed the transaction complete: nothing was read.
constexpr int MCP25625_SPI_TIMEOUT = -93;
// A frame that had not left transmit buffer 0 in time: its request was withdrawn.
constexpr int MCP25625_TX_NOT_SENT = -94;
// A device in listen-only mode does not transmit.
constexpr int MCP25625_TX_LISTEN_ONLY = -95;
// A frame not sent by an error-passive controller (its transmit error count at 128 or more).
constexpr int MCP25625_TX_ERROR_PASSIVE = -96;
// A bus-off controller sends nothing until it has recovered.
constexpr int MCP25625_TX_BUS_OFF = -97;
// A reading no MCP25625 gives (CANSTAT with a mode the chip does not have): the chip
// select reached no chip, as for a device slot beyond the select byte's eight lines.
constexpr int MCP25625_NO_CHIP = -98;

// Instructions.
constexpr uint8_t MCP_WRITE = 0x02;
constexpr uint8_t MCP_READ = 0x03;
constexpr uint8_t MCP_BIT_MODIFY = 0x05;
constexpr uint8_t MCP_READ_STATUS = 0xA0;
// READ RX BUFFER from SIDH: 0x90 for receive buffer 0, 0x94 for buffer 1. Raising chip
// select after it clears the buffer's RXnIF.
constexpr uint8_t MCP_READ_RX_BUFFER = 0x90;

// Register addresses.
constexpr uint8_t MCP_RXF0SIDH = 0x00;
constexpr uint8_t MCP_RXF0SIDL = 0x01;
constexpr uint8_t MCP_TXRTSCTRL = 0x0D;
constexpr uint8_t MCP_CANSTAT = 0x0E;
constexpr uint8_t MCP_CANCTRL = 0x0F;
constexpr uint8_t MCP_RXM0SIDH = 0x20;
constexpr uint8_t MCP_RXM0SIDL = 0x21;
constexpr uint8_t MCP_RXM1SIDH = 0x24;
constexpr uint8_t MCP_RXM1SIDL = 0x25;
constexpr uint8_t MCP_CNF3 = 0x28;
constexpr uint8_t MCP_CNF2 = 0x29;
constexpr uint8_t MCP_CNF1 = 0x2A;
constexpr uint8_t MCP_CANINTE = 0x2B;
constexpr uint8_t MCP_CANINTF = 0x2C;
constexpr uint8_t MCP_TXB0CTRL = 0x30;
constexpr uint8_t MCP_TXB0SIDH = 0x31;
constexpr uint8_t MCP_TXB0SIDL = 0x32;
constexpr uint8_t MCP_TXB0DLC = 0x35;
constexpr uint8_t MCP_TXB0D0 = 0x36;
constexpr uint8_t MCP_RXB0CTRL = 0x60;
constexpr uint8_t MCP_RXB1CTRL = 0x70;

// CANCTRL request-operation values.
constexpr uint8_t MCP_MODE_CONFIG = 0x80;
constexpr uint8_t MCP_MODE_NORMAL = 0x00;
constexpr uint8_t MCP_MODE_LOOPBACK = 0x40;
constexpr uint8_t MCP_MODE_LISTEN = 0x60;
constexpr uint8_t MCP_NORMAL_CLKEN = 0x04;

constexpr uint8_t MCP_TXB0_SEND = 0x0B; // TXREQ, priority 3
constexpr uint8_t MCP_TXREQ = 0x08;
constexpr uint8_t MCP_RX_ANY = 0x60; // receive buffer control: filters off
// Receive buffer 0 control: filters off, and a frame arriving while buffer 0 is full rolls
// over into buffer 1 (BUKT) rather than being lost.
constexpr uint8_t MCP_RX0_ANY_ROLLOVER = 0x64;
// RXBnSIDL: a standard frame's remote request (SRR) and the extended-identifier flag (IDE);
// RXBnDLC: an extended frame's remote request (RTR).
constexpr uint8_t MCP_RXB_SIDL_SRR = 0x10;
constexpr uint8_t MCP_RXB_SIDL_IDE = 0x08;
constexpr uint8_t MCP_RXB_DLC_RTR = 0x40;
// A receive buffer from SIDH on: identifier, length code and eight data registers.
constexpr int kMcpRxBufferBytes = 13;
// The fewest bit times from one frame's end to the next's: a standard frame with no data and
// no stuff bits (44), then the intermission (3).
constexpr int kMcpMinFrameBits = 47;
// READ STATUS bits.
constexpr uint8_t MCP_STATUS_RX0IF = 0x01;
constexpr uint8_t MCP_STATUS_RX1IF = 0x02;
constexpr uint8_t MCP_STATUS_TXB0_TXREQ = 0x04;
constexpr uint8_t MCP_STATUS_TX0IF = 0x08;
// CANINTF bits.
constexpr uint8_t MCP_RX0IF = 0x01;
constexpr uint8_t MCP_RX1IF = 0x02;
constexpr uint8_t MCP_TX0IF = 0x04;
constexpr uint8_t MCP_CANINTF_TX = 0x1C; // TX0IF, TX1IF, TX2IF
constexpr uint8_t MCP_TXB0DLC_REMOTE = 0x40;

constexpr int kMcpRegisterCount = 128;

// Operating modes as clients name them.
constexpr uint32_t CAN_OP_NORMAL = 0;
constexpr uint32_t CAN_OP_LOOPBACK = 1;
constexpr uint32_t CAN_OP_LISTEN = 2;

// The four identifier registers SIDH, SIDL, EID8, EID0.
void encode_id(uint32_t id, uint32_t id_mode, uint8_t* regs /* 4 bytes */);
uint32_t decode_id(uint8_t sidh, uint8_t sidl, uint8_t eid8, uint8_t eid0);

struct baud_row {
    uint8_t brp;
    uint8_t sjw;
    uint8_t prseg;
    uint8_t phseg1;
    uint8_t phseg2;
};
baud_row baud_table(uint32_t baud_code);

// What clients read back.
struct can_settings_rec {
    uint32_t op_mode;
    uint32_t remote;
    uint32_t baud_code;
    uint32_t baud_rate;
    uint32_t rx_id_mode;
    uint32_t rx_id;
    uint32_t tx_id_mode;
    uint32_t tx_id;
};

struct filter_record {
    uint32_t standard_id;
    uint32_t extended_id; // as if EXIDE were set
    uint8_t exide;
};

struct tx_buffer_record {
    uint32_t ctrl;
    uint32_t standard_id;
    uint32_t extended_id;
    uint32_t id_mode;
    uint8_t dlc;
    uint32_t data_lo; // data bytes 0-3, byte 0 lowest
    uint32_t data_hi; // data bytes 4-7
};

struct rx_buffer_record {
    uint8_t ctrl;
    uint32_t standard_id;
    uint32_t extended_id;
    uint8_t exide;
    uint8_t dlc;
    uint8_t data[8];
};

// The decoded register image of a chip.
struct reg_mirror_rec {
    filter_record filter[6];
    filter_record mask[2];
    tx_buffer_record tx_record; // transmit buffer 0
    tx_buffer_record tx_other[2];
    rx_buffer_record rx[2];
    uint8_t sjw, brp;
    uint8_t btlmode, sam, phseg1, prseg;
    uint8_t sof, wakfil, phseg2;
    uint8_t caninte[8]; // bit 7 first
    uint8_t canintf[8]; // bit 7 first
    uint8_t reqop;
    uint8_t bfpctrl, txrtsctrl, canstat, tec, rec, eflg;
};

// The CAN state of one device. It belongs to the device object; it is kept beside it, by
// `can_index`, because that record carries none of it.
constexpr int kCanClientSlots = 5;
constexpr int kCanRecvQueueSize = 256;

struct can_recv_queue {
    uint32_t head;
    uint32_t count;
    uint32_t entries[kCanRecvQueueSize];
};

// What the receive thread does for one client slot with a frame the slot has not asked
// to be delivered.
struct can_client_state {
    // 0 console line, 1 signal the event, 2 callback packet. The commands change it while
    // the CAN receive thread reads it: both through std::atomic_ref.
    uint32_t pass_mode;
    uint32_t event_mode;
    HANDLE event;
    can_recv_queue recv_queue;
    uint8_t callback_flag;
};

struct can_device_state {
    const Device_CAN_OBJ* owner;
    can_settings_rec can_settings;
    can_client_state client[kCanClientSlots];
    reg_mirror_rec reg_mirror;
    // Receive buffer 1 holds a frame older than any that comes into buffer 0: it was seen
    // full right after buffer 0 was emptied.
    bool rx1_first;
    // Takes after which the order of the two buffers could not be told (the thread kept off
    // the processor for a frame time between its readings), and rx1_first is a guess:
    // written by the CAN receive thread, read by others, both through std::atomic_ref.
    uint32_t rx_order_undecided;
    // The controller's error flags and counters as the send thread last read them:
    // `can_error_report_pack`; written by that thread, read by the commands.
    uint32_t error_report;
};

// EFLG and the two error counters of a controller.
struct can_error_report {
    uint8_t eflg;
    uint8_t tec;
    uint8_t rec;
};
uint32_t can_error_report_pack(const can_error_report& r);
can_error_report can_error_report_unpack(uint32_t packed);

// The fault-confinement state EFLG shows: `can_error_state_of` in protocol/payloads_can.h,
// which clients read from the same bits.

// One received frame as the service hands it on.
struct can_frame_rec {
    uint32_t id;
    int length;     // 0 to 8; 0 for a frame of DLC 0 and for a remote frame
    uint8_t remote; // a remote frame: no data field, the bytes are zero
    uint8_t buffer; // the receive buffer it came from
    uint8_t data[8];
};

// The state of a device, set to its initial values the first time this device is seen;
// nullptr for a device without a service-wide CAN number.
can_device_state* can_state(const Device_CAN_OBJ* device);
// Back to the initial values: settings 0, 0, 9, 100000, 0, 0, 0, 0, no events, empty
// queues and a cleared mirror.
void reset_can_state(const Device_CAN_OBJ* device);
// Held by whatever changes the chip's settings or sends a frame on it (the commands and the
// send thread), so that a frame's set-up and its wait never interleave with a setting
// being changed. Taken before spi_lock; the receive path does not take it.
CRITICAL_SECTION* can_device_lock(const Device_CAN_OBJ* device);

struct can_device_guard {
    explicit can_device_guard(const Device_CAN_OBJ* device) : cs(can_device_lock(device)) {
        if (cs)
            EnterCriticalSection(cs);
    }
    ~can_device_guard() {
        if (cs)
            LeaveCriticalSection(cs);
    }
    can_device_guard(const can_device_guard&) = delete;
    can_device_guard& operator=(const can_device_guard&) = delete;
    CRITICAL_SECTION* cs;
};
void decode_reg_mirror(const uint8_t* image /* 128 bytes */, reg_mirror_rec* mirror);
uint8_t mirror_caninte(const reg_mirror_rec& mirror);
// The CNF1, CNF2 and CNF3 values of a baud_table row with the mirror's BTLMODE, SAM, SOF
// and WAKFIL; the mirror then holds that row.
void apply_baud_row(reg_mirror_rec* mirror, const baud_row& row, uint8_t* cnf /* CNF3..CNF1 */);
// Oscillator cycles in one bit time of CNF1, CNF2 and CNF3: 2 x (BRP + 1) per time quantum;
// with BTLMODE clear, phase segment 2 is the greater of phase segment 1 and two quanta.
uint32_t mcp25625_cycles_per_bit(uint8_t cnf1, uint8_t cnf2, uint8_t cnf3);
// The same for the timing the chip is given from the mirror (a register left at 0 goes out as
// the power-on timing).
uint32_t mcp25625_mirror_cycles_per_bit(const reg_mirror_rec& mirror);

// Accessors: one SPI transaction each under spi_lock. n is the device's `device_slot`.
int MCP25625_read(DRIVER_OBJ* drv, uint8_t* out, int card_index, int n, uint32_t spi_base,
                  uint8_t address, int length, int* out_length);
int MCP25625_write(DRIVER_OBJ* drv, int card_index, int n, uint32_t spi_base, uint8_t address,
                   uint8_t data);
int MCP25625_write_n_byte(DRIVER_OBJ* drv, int card_index, int n, uint32_t spi_base,
                          uint8_t address, int length, const uint8_t* data);
int MCP25625_read_status(DRIVER_OBJ* drv, int card_index, int n, uint32_t spi_base,
                         uint8_t* status /* 4 bytes */);
// READ RX BUFFER of receive buffer `buffer` (0 or 1): its registers SIDH to D7 in one
// transaction, which also releases the buffer (its RXnIF cleared) for the next frame.
int MCP25625_read_rx_buffer(DRIVER_OBJ* drv, int card_index, int n, uint32_t spi_base, int buffer,
                            uint8_t* regs /* kMcpRxBufferBytes */);
// The BIT MODIFY instruction: the bits of `mask` in register `address` take those of `data`,
// the others stay as the chip has them at that moment.
int MCP25625_bit_modify(DRIVER_OBJ* drv, int card_index, int n, uint32_t spi_base, uint8_t address,
                        uint8_t mask, uint8_t data);

// The oldest frame waiting in the chip's receive buffers, taken out of its buffer: the flags
// read first with READ STATUS, then only a flagged buffer read. 0 with the frame, -91 when
// none waits, or the code of the failed access (nothing is delivered from it).
int Get_MCP25625_data(DRIVER_OBJ* drv, int card_index, uint32_t spi_base,
                      const Device_CAN_OBJ* device, can_frame_rec* frame);
// Up to `max` (1 or 2) of the frames waiting, oldest first, from one reading of the flags and
// a reading of each flagged buffer; the same results as Get_MCP25625_data, *count the
// frames taken (on a failed reading, those taken before it, which are out of the chip).
// Buffer 1, when older, goes with READ RX BUFFER; buffer 0 is read with READ and released
// with BIT MODIFY, both buffers together when both are taken.
int mcp25625_take_frames(DRIVER_OBJ* drv, int card_index, uint32_t spi_base,
                         const Device_CAN_OBJ* device, int max, can_frame_rec* frames, int* count);

// The transmission request of transmit buffer 0 (its identifier, length and data already
// written), with TX0IF cleared first so that only this frame's end can set it.
int mcp25625_request_tx0(DRIVER_OBJ* drv, int card_index, int n, uint32_t spi_base);
// Watches for up to `polls` status readings 10 ms apart for the chip to send transmit
// buffer 0's frame: 0 once it has (TXREQ clear, TX0IF set); MCP25625_TX_NOT_SENT when it had
// not by then, its request withdrawn so that the next frame does not queue behind it; or the
// code of a failed access (*status_failed for a failed status reading).
int mcp25625_wait_tx0(DRIVER_OBJ* drv, int card_index, int n, uint32_t spi_base, int polls,
                      bool* status_failed);
// The controller's transmit error state from EFLG: MCP25625_TX_BUS_OFF, then
// MCP25625_TX_ERROR_PASSIVE, else 0; or the code of a failed reading.
int mcp25625_tx_error_state(DRIVER_OBJ* drv, int card_index, int n, uint32_t spi_base);
// TEC, REC and EFLG in one reading; 0, MCP25625_NO_CHIP or the code of the failed reading.
int mcp25625_read_error_report(DRIVER_OBJ* drv, int card_index, int n, uint32_t spi_base,
                               can_error_report* out);

int mcp25625_device_init(DRIVER_OBJ* drv, int card_index, uint32_t spi_base,
                         Device_CAN_OBJ* device);
int mcp25625_config_sequence(DRIVER_OBJ* drv, int card_index, int n, uint32_t spi_base,
                             Device_CAN_OBJ* device);
// The chip made ready to send with the device's bit timing, in the mode the client chose
// (normal, or loopback). Configuration mode is entered only when the bit timing, the
// transmit interrupt enable or TXRTSCTRL differ from what the chip holds.
int MCP25625_config_can_tx(DRIVER_OBJ* drv, Device_CAN_OBJ* device, int card_index, int n,
                           uint32_t spi_base);
// Requests configuration mode, keeping the low bits of CANCTRL (its old value in *canctrl),
// and waits for the chip to be in it; on a time-out the old request is put back and the
// result is MCP25625_MODE_TIMEOUT.
int mcp25625_enter_config(DRIVER_OBJ* drv, int card_index, int n, uint32_t spi_base,
                          uint8_t* canctrl);

// "MCP25625" or "mcp25625".
bool is_mcp25625_name(const char* name /* 8 characters */);
