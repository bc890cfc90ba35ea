// The two threads of every SPI channel: the receive thread hands the frames its MCP25625
// devices receive to the connected clients (as packets, events, callbacks or queue
// entries), and the send thread sends the periodic series clients asked for and reports
// each frame sent.
#pragma once

#include "cardsvc/can/mcp25625.h"
#include "cardsvc/card/objects.h"
#include "protocol/payloads_can.h"

#include <cstdint>

constexpr DWORD kCanRecvPollMs = 1;
constexpr DWORD kCanSendPollMs = 5;
// The send thread reads a controller's error state at most this often, while a client is
// connected: often enough to see a bus-off, rare enough to cost the card little.
constexpr uint32_t kCanErrorWatchMs = 100;

// The frame rates the receive thread takes from one chip without losing any.
// Back to back, a frame taken from buffer 0 alone, the dearest take, costs a READ STATUS
// (2 bytes), its READ (15 bytes), the BIT MODIFY that releases it (4 bytes) and a READ
// STATUS for the order of the next (2 bytes): 23 bytes, 18.4 us at the chips' 10 MHz serial
// clock, shared by every chip of the channel's controller. With `chips` chips taking every
// frame of the bus:
constexpr uint32_t kCanRecvSpiBytesPerFrame = 23;
constexpr double can_recv_spi_limit_fps(uint32_t spi_clock_hz, uint32_t chips) {
    return static_cast<double>(spi_clock_hz) / (8.0 * kCanRecvSpiBytesPerFrame * chips);
}
// A burst that starts while the thread waits finds the chip's two receive buffers: a third
// frame before the thread looks is lost. While a client wants the device's frames the thread
// looks again within two shortest frames at its bit rate, so none is lost up to the bus's
// own rate of shortest frames.
constexpr double can_recv_buffer_limit_fps(uint32_t bit_rate) {
    return static_cast<double>(bit_rate) / kMcpMinFrameBits;
}

// What a client slot's receive queue gets for a frame it has neither asked to be
// delivered nor to be told of: the frame's identifier (29 bits at most) with the top bit
// set, so that an entry is never 0, the answer of an empty queue.
constexpr uint32_t kCanQueueEntryMark = 0x80000000u;
uint32_t can_recv_queue_entry(uint32_t identifier);

// 0, -222 when the thread runs, -221 when it cannot be made.
int CreateCANRecvThd(SPI_OBJ* spi);
int CreateCANSendThd(SPI_OBJ* spi);
// 0 once the thread has ended, -223 when it is not running, -224 when a stop is under way.
int CloseCANRecvThd(SPI_OBJ* spi);
int CloseCANSendThd(SPI_OBJ* spi);

DWORD WINAPI _can_data_recv_thd(LPVOID param);
DWORD WINAPI _can_data_send_thd(LPVOID param);
