/*
 * Answers the card driver's requests directly on the shared segment, with no message to the
 * daemon. An open takes the mapped segment from a process-wide cache and wraps it in a device
 * object, which holds its own reference. Each request then passes through three stages: run counts
 * it, checked applies the configured delay, the buffer rules and the configured failures, and
 * execute does the work under the card's lock. The counters and fault settings live in the segment
 * header, so they are shared by all processes that map it.
 */
#include "platform/src/kdriver/control_device.h"
#include "sim/models/le.h"

#include "platform/src/core/handles.h"
#include "platform/src/core/machine_root.h"
#include "platform/src/files/devices.h"
#include "platform/src/kdriver/serial_port.h"
#include "sim/segment/card_access.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace winsim {
namespace {

using sim::load_le;
using sim::RequestKind;
using sim::store_le;

struct Shape {
    DWORD code;
    RequestKind kind;
    // The exact input size; a longer record is refused as well as a shorter one.
    DWORD in;
    // The smallest output buffer accepted, whatever amount the request asks for: a one-byte I/O
    // read still needs kIoDataBytes of room.
    DWORD out;
};

// Reads and writes take the same record, a 12-byte head followed by the data area: 12 + 256 = 268
// for I/O and 12 + 16384 = 16396 for memory. A read carries the data area too, but its content is
// ignored.
constexpr Shape kShapes[] = {
    {kIoctlGetCardCount, sim::req_card_count, 0, 4},
    {kIoctlGetDriverVersion, sim::req_driver_version, 0, 64},
    {kIoctlPopEventHeader, sim::req_pop_event, 4, 8},
    {kIoctlInitCardEvent, sim::req_init_event, 4, 0},
    {kIoctlIoRead, sim::req_io_read, kIoRequestBytes, kIoDataBytes},
    {kIoctlIoWrite, sim::req_io_write, kIoRequestBytes, 0},
    {kIoctlMemoryRead, sim::req_memory_read, kMemRequestBytes, kMemDataBytes},
    {kIoctlMemoryWrite, sim::req_memory_write, kMemRequestBytes, 0},
};

// The segment of the current machine root, kept mapped between opens: the service opens
// and closes the device around every request, so an open must not map anything while the
// same daemon serves.
struct SegmentCache {
    // Guards key and segment together, since a segment is valid only for the root it was mapped
    // under.
    std::mutex lock;
    std::string key; // WINSIM_ROOT as it was when the segment was mapped
    std::shared_ptr<sim::Segment> segment;
};

SegmentCache& cache() {
    static SegmentCache* c = new SegmentCache; // handles may close while the process exits
    return *c;
}

std::shared_ptr<sim::Segment> live_segment() {
    const char* env = std::getenv("WINSIM_ROOT");
    std::string key = env ? env : "";
    SegmentCache& c = cache();
    std::lock_guard<std::mutex> g(c.lock);
    // Both tests are needed: the key catches a changed WINSIM_ROOT, live() a daemon that has
    // stopped since the last open.
    if (c.segment && c.key == key && c.segment->live())
        return c.segment;
    // Dropped before mapping again, so a failed attempt leaves the cache empty and the next open
    // retries. Devices already open keep the old segment mapped through their own references.
    c.segment.reset();
    std::string error;
    auto seg = sim::segment_map(machine_root(), &error);
    if (!seg || !seg->live())
        return nullptr;
    c.key = key;
    c.segment = seg;
    return seg;
}

class ControlDevice final : public Object {
  public:
    explicit ControlDevice(std::shared_ptr<sim::Segment> seg)
        : Object(Kind::Device), seg_(std::move(seg)) {}

    BOOL device_io_control(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size,
                           DWORD* returned, OVERLAPPED* overlapped) override {
        DWORD done = 0;
        DWORD error = run(code, static_cast<const uint8_t*>(in), in_size,
                          static_cast<uint8_t*>(out), out_size, &done);
        // Written on failure too, where the count is 0.
        if (returned)
            *returned = done;
        if (overlapped && error == ERROR_SUCCESS) {
            // Completed at once: the record and its event look as after a finished
            // overlapped request. A failure is reported by the return value alone.
            overlapped->Internal = 0;
            overlapped->InternalHigh = done;
            if (overlapped->hEvent)
                SetEvent(overlapped->hEvent);
        }
        // Set after SetEvent, so that the caller sees this request's result and not an error left
        // by that call.
        SetLastError(error);
        return error == ERROR_SUCCESS ? TRUE : FALSE;
    }

  private:
    DWORD run(DWORD code, const uint8_t* in, DWORD in_size, uint8_t* out, DWORD out_size,
              DWORD* done) {
        // The daemon stopped or died since the open: the device is gone, as after a
        // surprise removal.
        if (!seg_->live())
            return ERROR_DEVICE_NOT_CONNECTED;
        sim::SegHeader& h = seg_->header();
        const Shape* shape = nullptr;
        for (const Shape& s : kShapes)
            if (s.code == code)
                shape = &s;
        RequestKind kind = shape ? shape->kind : sim::req_other;
        // fetch_add returns the old value, hence the + 1: the first request is number 1. Requests
        // refused further down have used up a number as well.
        uint64_t number = h.request_total.fetch_add(1, std::memory_order_relaxed) + 1;
        h.requests[kind].fetch_add(1, std::memory_order_relaxed);
        DWORD error = checked(shape, number, in, in_size, out, out_size, done);
        // Whatever stage failed, the caller is told that no bytes were returned.
        if (error != ERROR_SUCCESS) {
            *done = 0;
            h.failed[kind].fetch_add(1, std::memory_order_relaxed);
        }
        return error;
    }

    // The order of the checks decides which error wins: code, sizes, pointers, then the configured
    // failures. The delay comes first and so also slows requests that are refused.
    DWORD checked(const Shape* shape, uint64_t number, const uint8_t* in, DWORD in_size,
                  uint8_t* out, DWORD out_size, DWORD* done) {
        sim::SegFaults& f = seg_->header().faults;
        if (uint32_t delay = f.delay_us.load(std::memory_order_relaxed)) {
            // Splits microseconds into seconds and nanoseconds: 1500000 becomes 1 s and 500000000
            // ns.
            timespec ts{static_cast<time_t>(delay / 1000000),
                        static_cast<long>(delay % 1000000) * 1000};
            nanosleep(&ts, nullptr);
        }
        if (!shape)
            return ERROR_INVALID_FUNCTION;
        // Buffers are checked as the I/O manager and a buffered driver do: the input must
        // be the request's record, the output large enough for the reply.
        if (in_size != shape->in)
            return ERROR_INVALID_PARAMETER;
        if (out_size < shape->out)
            return ERROR_INSUFFICIENT_BUFFER;
        // A pointer matters only where the request moves data that way, so kIoctlInitCardEvent may
        // pass a null output.
        if ((shape->in && !in) || (shape->out && !out))
            return ERROR_NOACCESS;
        uint64_t at = f.fail_at.load(std::memory_order_relaxed);
        // Fires once: the exchange to 0 disarms it, and 0 matches no request because numbers start
        // at 1. A request refused by the checks above doesn't trigger it.
        if (at == number && f.fail_at.compare_exchange_strong(at, 0))
            return f.fail_at_error.load();
        // Unlike fail_at this stays armed and fails each request with that code until the setting
        // changes.
        if (f.fail_code.load(std::memory_order_relaxed) == shape->code)
            return f.fail_code_error.load();
        return execute(*shape, in, out, done);
    }

    DWORD execute(const Shape& shape, const uint8_t* in, uint8_t* out, DWORD* done) {
        sim::SegHeader& h = seg_->header();
        // This request and the version request have no input record, so they must be answered
        // before the card number is read from it.
        if (shape.kind == sim::req_card_count) {
            store_le(out, h.card_count);
            *done = 4;
            return ERROR_SUCCESS;
        }
        if (shape.kind == sim::req_driver_version) {
            // The reply is a fixed 64 bytes; zeroing it first keeps old buffer content out of the
            // part after the version.
            std::memset(out, 0, 64);
            std::memcpy(out, sim::kDriverVersion, sizeof sim::kDriverVersion);
            *done = 64;
            return ERROR_SUCCESS;
        }
        sim::SegCard* card = sim::segment_card(*seg_, load_le(in));
        if (!card)
            return ERROR_INVALID_PARAMETER;
        // The record holds the card at 0, the offset at 4, the count at 8 and the data from 12.
        // The event requests send just the four card bytes.
        uint32_t offset = shape.in > 4 ? load_le(in + 4) : 0;
        uint32_t count = shape.in > 4 ? load_le(in + 8) : 0;
        const uint8_t* data = in + 12;
        switch (shape.kind) {
        case sim::req_io_read:
        case sim::req_io_write:
            // Testing count first keeps the subtraction from wrapping, and subtracting avoids an
            // overflow in offset + count.
            if (count > sim::kCardIoBytes || offset > sim::kCardIoBytes - count)
                return ERROR_INVALID_PARAMETER;
            break;
        case sim::req_memory_read:
        case sim::req_memory_write:
            // The card's memory is read and written in whole, aligned 32-bit words.
            if (offset % 4 != 0 || count > kMemDataBytes / 4 ||
                uint64_t{offset} + uint64_t{count} * 4 > sim::kCardMemoryBytes)
                return ERROR_INVALID_PARAMETER;
            break;
        default:
            break;
        }
        // Taken once the arguments are known to be good and held until the return, so the card's
        // state changes by whole requests.
        sim::SegLock lock(card->lock, card->lock_recoveries);
        if (!lock.held())
            return ERROR_GEN_FAILURE;
        // Read under the lock, so the models get the time of the access and not of the start of a
        // wait for the lock.
        uint64_t now = sim::segment_now_us();
        switch (shape.kind) {
        case sim::req_pop_event:
            sim::event_header_encode(sim::event_queue_pop(card->events), out);
            *done = 8;
            break;
        case sim::req_init_event:
            sim::event_queue_clear(card->events);
            break;
        case sim::req_io_read:
            sim::card_io_read(*seg_, *card, offset, out, count, now);
            *done = count;
            break;
        case sim::req_io_write:
            sim::card_io_write(*seg_, *card, offset, data, count, now);
            break;
        case sim::req_memory_read:
            sim::card_memory_read(*seg_, *card, offset, out, count, now);
            *done = count * 4;
            break;
        case sim::req_memory_write:
            sim::card_memory_write(*seg_, *card, offset, data, count, now);
            break;
        default:
            break;
        }
        return ERROR_SUCCESS;
    }

    std::shared_ptr<sim::Segment> seg_;
};

} // namespace

void register_control_device() {
    register_serial_ports();
    register_device(u"KRVioCtl", [](const DeviceOpen&, DWORD* error) -> std::shared_ptr<Object> {
        // Runs at each open, so a daemon started after the registration is found.
        auto seg = live_segment();
        if (!seg) {
            *error = ERROR_FILE_NOT_FOUND;
            return nullptr;
        }
        return std::make_shared<ControlDevice>(std::move(seg));
    });
}

} // namespace winsim
