// The service's picture of the hardware: cards, their channels and the devices of SPI
// channels, kept in doubly linked lists. A lookup returns an object with a use taken, and
// the object is destroyed only after its last user has given it back.
#pragma once

#include "cardsvc/card/driver.h"
#include "cardsvc/card/log.h"
// A channel object holds its subsystem's record by value (the DIO channel its banks and
// event tables), so that one lookup and one use count cover the channel and its state: the
// card layer knows the records the subsystems above it define.
#include "cardsvc/dio/bank.h"
#include "platform/win32.h"
#include "protocol/payloads_info.h"

#include <atomic>
#include <cstdint>

constexpr int CARD_NOT_FOUND = -206;
constexpr int CHANNEL_NOT_FOUND = -207;

// Use protocol: a lock, a state and a count of uses held.
constexpr int USE_IDLE = 0;
constexpr int USE_BUSY = 1;
constexpr int USE_CLOSING = 2;
constexpr int USE_CLOSED = 3;

// Each step takes `lock`, the lock that guards the object's state and count.
// Takes a use unless the object is closing or closed; false then.
bool obj_acquire(CRITICAL_SECTION* lock, int* use_state, int* use_count);
// Gives a use back: at zero the object becomes idle, or closed when it was closing.
void obj_release(CRITICAL_SECTION* lock, int* use_state, int* use_count);
// Marks the object closing and polls every 1 ms until its last use is back. `outer`, when
// given, is a lock the caller holds and leaves during each sleep, so that a user can give
// its use back through a path that takes that lock.
void obj_close_wait(CRITICAL_SECTION* lock, int* use_state, int* use_count,
                    CRITICAL_SECTION* outer);

// Thread states of a thread control block.
constexpr int THD_STOPPED = 0;
constexpr int THD_RUNNING = 1;
constexpr int THD_STOPPING = 2;

constexpr int THREAD_CREATE_FAILED = -221;
constexpr int THREAD_ALREADY_RUNNING = -222;
constexpr int THREAD_NOT_RUNNING = -223;
constexpr int THREAD_STOPPING = -224;

struct thread_ctrl_block {
    HANDLE thd_hd;
    HANDLE exit_hd; // auto-reset, not signalled
    std::atomic<int> thd_state;
    CRITICAL_SECTION thd_lock;
};

constexpr int kSpiDeviceSlots = 16;
constexpr int DEVICE_TYPE_CAN = 3;

struct Chl_OBJ;
struct SPI_Device_OBJ;

struct Card_OBJ {
    ::obj_header obj_header;
    Card_OBJ* next;
    Card_OBJ* prev;
    CRITICAL_SECTION node_lock;
    int use_state;
    int use_count;

    int card_index;
    HANDLE irq_thd_hd;
    HANDLE exit_hd;
    std::atomic<int> irq_thd_state;
    CRITICAL_SECTION irq_thd_lock;
    Chl_OBJ* channel_head;
    CRITICAL_SECTION channel_lock;
    int channel_count;
    uint8_t dib_info[32]; // DIB bytes 8 to 23, then 16 bytes that stay 0
    int dib_id0;
    int dib_id1;

    // Per-card sequences that discovery hands out.
    int dio_seq;
    int spi_seq;
    int can_seq;
};

struct config_channel {
    uint8_t config_byte16;
};

// The settings block that the COM settings commands read and write.
struct uart_settings {
    int interface_mode;
    int reserved_a;
    int reserved_b;
    int mode_bits[5]; // bits 3 to 7 of the interface register
    int uart_baud_code;
    int word_length_code;
    int stop_bits_flag;
    int parity_code;
    int divisor_low;
    int divisor_high;
};

struct uart_channel {
    uint32_t io_base; // 24 bits
    uint8_t uart_byte11;
    uint32_t uart_word12;
    uint32_t uart_word16;
    int uart_no;
    int com_number;
    uint16_t uart_value20;
    uint16_t uart_value22;
    uint32_t uart_clock_hz;
    uint8_t uart_option_bits[12]; // 0 RS-232, 1 RS-422, 2 RS-485 supported
    uart_settings settings;
};

struct dio_part {
    int dio_channel_no;
    int dio_seq;
    ::dio_channel dio_channel;
};

struct Chl_OBJ {
    ::obj_header obj_header;
    Chl_OBJ* next;
    Chl_OBJ* prev;
    CRITICAL_SECTION node_lock;
    int use_state;
    int use_count;

    int card_index;
    int channel_type;
    int variant;
    int channel_number;
    int cib_byte6;
    int cib_byte7;
    uint32_t register_base;
    uint32_t cib_word12;

    config_channel config;
    uart_channel uart;
    dio_part dio;
};

struct spi_device_entry {
    int device_type; // -1: empty slot
    int dev_param_lo;
    int dev_param_hi;
    char device_name[8];
    // The service-wide numbers a CAN controller descriptor took, kept so that they are
    // given back even when the descriptor got no device object.
    int spi_device_no;
    int can_index;
};

// An SPI channel: the channel record continued by the SPI part.
struct SPI_OBJ {
    Chl_OBJ chl;
    int spi_channel_no;
    int spi_seq;
    int spi_clock_hz;
    int device_count;
    spi_device_entry device_table[kSpiDeviceSlots];
    SPI_Device_OBJ* device_head;
    CRITICAL_SECTION device_lock;
    thread_ctrl_block can_recv_thd;
    thread_ctrl_block can_send_thd;
};

struct SPI_Device_OBJ {
    ::obj_header obj_header;
    SPI_Device_OBJ* next;
    SPI_Device_OBJ* prev;
    CRITICAL_SECTION node_lock;
    int use_state;
    int use_count;

    int spi_device_no;
    int spi_seq;
    int device_slot;
    int device_type;
};

// A CAN controller behind an SPI channel: the device record continued by the CAN part.
struct Device_CAN_OBJ {
    SPI_Device_OBJ dev;
    int can_index;
    int can_seq;
    int dev_param_lo;
    int dev_param_hi;
    char device_name[8];
    int can_baud_code;
    int can_bit_rate;
    int osc_hz;
    // The CAN receive thread's failed reads of this controller.
    log_repeat_filter recv_failures;
};

// The SPI record of a channel of type 3, else nullptr.
SPI_OBJ* as_spi(Chl_OBJ* channel);
Device_CAN_OBJ* as_can(SPI_Device_OBJ* device);

// Constructors: a cleared record with its header, locks and events. nullptr when a record
// or one of its events cannot be made.
Card_OBJ* create_card_obj();
// A channel record of the given type: an SPI_OBJ for type 3, else a Chl_OBJ.
Chl_OBJ* create_channel_obj(int channel_type);
Device_CAN_OBJ* create_can_device_obj();

void destroy_card_obj(Card_OBJ* card);
// Frees the channel with its locks and events, and the devices still in an SPI channel's list.
void destroy_channel_obj(Chl_OBJ* channel);
void destroy_device_obj(SPI_Device_OBJ* device);

struct SERVICE_CTRL_OBJ;

Card_OBJ* find_card(int card_index);
Chl_OBJ* find_channel(Card_OBJ* card, int channel_number);
SPI_Device_OBJ* find_device(SPI_OBJ* spi, int device_slot);

int release_card(Card_OBJ* card);
int release_channel(Chl_OBJ* channel, Card_OBJ* card);
int release_device(SPI_Device_OBJ* device, SPI_OBJ* spi);

void append_card(Card_OBJ* card);
void append_channel(Card_OBJ* card, Chl_OBJ* channel);
void append_device(SPI_OBJ* spi, SPI_Device_OBJ* device);
// Unlinks the channel and frees it; -207 when no such channel is listed.
int remove_channel(Card_OBJ* card, int channel_number);
// The same for a channel known by its record (one the lookups cannot reach).
int unlink_channel(Card_OBJ* card, Chl_OBJ* channel);
