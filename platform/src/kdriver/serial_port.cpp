/*
 * Opens the serial and parallel port devices and answers their interface requests. An opener
 * parses the port number from the target name, checks that the daemon is live and the port exists,
 * takes an exclusive file lock, and hands the descriptors to a port object whose destructor closes
 * them. COM ports work on the UART in the shared segment under the card's lock, while multi-I/O
 * serial ports keep two bytes in a state file. Both check before each request that the daemon
 * still lives.
 */
#include "platform/src/kdriver/serial_port.h"

#include "platform/src/core/handles.h"
#include "platform/src/core/machine_root.h"
#include "platform/src/devices/device_tree.h"
#include "sim/segment/card_access.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace winsim {
namespace {

// The N-th UART channel of the segment's cards, in card order and channel order.
bool find_port(const sim::Segment& seg, uint32_t n, uint32_t* card_index, uint8_t* channel) {
    const sim::SegHeader& h = seg.header();
    for (uint32_t i = 0; i < h.card_count; ++i) {
        const sim::SegCard& card = h.cards[i];
        for (uint32_t c = 0; c < card.channel_total; ++c) {
            // Channels of other models are passed over without using up a number.
            if (card.channels[c].model != static_cast<uint8_t>(sim::SegModel::uart))
                continue;
            // n is the caller's number by value and counts down to the wanted port. With two UARTs
            // on each of two cards, n = 3 passes three channels and stops at the second UART of
            // the second card.
            if (n-- == 0) {
                *card_index = card.index;
                *channel = card.channels[c].number;
                return true;
            }
        }
    }
    // The cards have n or fewer UART channels.
    return false;
}

// The N of "<prefix>N", or false for any other name.
bool port_number(const std::u16string& target, uint32_t* n,
                 const std::u16string& prefix = kSerialTargetPrefix) {
    // One to four digits are accepted, so the value stays at or below 9999 and can't overflow. The
    // prefix text itself isn't compared: the caller must have been reached through that same
    // prefix.
    if (target.size() <= prefix.size() || target.size() > prefix.size() + 4)
        return false;
    uint32_t v = 0;
    for (size_t i = prefix.size(); i < target.size(); ++i) {
        if (target[i] < u'0' || target[i] > u'9')
            return false;
        // "12" gives 1, then 1 * 10 + 2 = 12. Leading zeros are accepted, and since the lock's
        // name is built from the number, "012" and "12" share one hold.
        v = v * 10 + static_cast<uint32_t>(target[i] - u'0');
    }
    *n = v;
    return true;
}

// A request's answer as DeviceIoControl gives it; a request completes before it returns.
BOOL complete(DWORD error, DWORD done, DWORD* returned, OVERLAPPED* overlapped) {
    if (returned)
        *returned = done;
    if (overlapped && error == ERROR_SUCCESS) {
        overlapped->Internal = 0;
        overlapped->InternalHigh = done;
        if (overlapped->hEvent)
            SetEvent(overlapped->hEvent);
    }
    // Comes last so that SetEvent can't change the error the caller reads.
    SetLastError(error);
    return error == ERROR_SUCCESS ? TRUE : FALSE;
}

// The exclusive hold of a port: a lock on "devices/serial/<device>.lock" in the machine
// root (KRVSerialN, KRVPSerialN, KRVPParallelN). Each open has its own open file
// description, so a second open in the same process is refused as one in another process
// is.
int take_hold(const std::string& device, DWORD* error) {
    std::error_code ec;
    // Its error is ignored here because the open below fails if the directory is missing.
    std::filesystem::create_directories(root_path("devices/serial"), ec);
    std::string path = root_path("devices/serial/" + device + ".lock");
    // The file stays behind after use; the lock on it is the hold, not its existence. O_CLOEXEC
    // keeps a program started by exec from inheriting the descriptor and holding the port on.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = ERROR_GEN_FAILURE;
        return -1;
    }
    // LOCK_NB makes a busy port fail at once instead of waiting for its holder; the loop repeats
    // the call when a signal interrupts it.
    int r;
    do
        r = flock(fd, LOCK_EX | LOCK_NB);
    while (r != 0 && errno == EINTR);
    if (r != 0) {
        *error = errno == EWOULDBLOCK ? ERROR_ACCESS_DENIED : ERROR_GEN_FAILURE;
        ::close(fd);
        return -1;
    }
    // The caller now owns the descriptor, and closing it releases the port.
    return fd;
}

// An open COM port. It remembers the card and channel by number and looks them up again at each
// request, and it owns the lock descriptor for as long as the object lives.
class SerialPort final : public Object {
  public:
    SerialPort(std::shared_ptr<sim::Segment> seg, uint32_t card, uint8_t channel, int hold)
        : Object(Kind::Device), seg_(std::move(seg)), card_(card), channel_(channel), hold_(hold) {}
    ~SerialPort() override { ::close(hold_); }

    BOOL device_io_control(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size,
                           DWORD* returned, OVERLAPPED* overlapped) override {
        DWORD done = 0;
        DWORD error = run(code, static_cast<const BYTE*>(in), in_size, static_cast<BYTE*>(out),
                          out_size, &done);
        return complete(error, done, returned, overlapped);
    }

  private:
    DWORD run(DWORD code, const BYTE* in, DWORD in_size, BYTE* out, DWORD out_size, DWORD* done) {
        const bool set = code == kIoctlSerialSetInterfaceMode;
        if (code != kIoctlSerialGetCaps && code != kIoctlSerialGetInterfaceMode && !set)
            return ERROR_INVALID_FUNCTION;
        // One byte moves in the direction of the request; a larger buffer is accepted and the rest
        // of it left alone.
        if (set ? in_size < 1 : out_size < 1)
            return ERROR_INSUFFICIENT_BUFFER;
        if (set ? !in : !out)
            return ERROR_NOACCESS;
        // The daemon stopped since the open: the port went with its card.
        if (!seg_->live())
            return ERROR_DEVICE_NOT_CONNECTED;
        sim::SegCard* card = sim::segment_card(*seg_, card_);
        sim::SegChannel* ch = card ? sim::card_channel(*card, channel_) : nullptr;
        if (!ch)
            return ERROR_DEVICE_NOT_CONNECTED;
        // The same card lock that the control device takes, so a mode change can't interleave with
        // a register access made there.
        sim::SegLock lock(card->lock, card->lock_recoveries);
        if (!lock.held())
            return ERROR_GEN_FAILURE;
        // The interface register's place in the card's I/O space: the channel's base plus the
        // register's offset within a UART.
        const uint32_t reg = ch->base + sim::uart_interface;
        const uint64_t now = sim::segment_now_us();
        if (code == kIoctlSerialGetCaps) {
            const sim::UartState* uart = seg_->at<sim::UartState>(ch->state);
            // The mask 0xD7 drops bits 3 and 5, so option bits 0xFF are reported as 0xD7.
            out[0] = static_cast<BYTE>(uart->config.option_bits & kSerialCapsMask);
            *done = 1;
        } else if (code == kIoctlSerialGetInterfaceMode) {
            // Goes through the card model like any other register read, so the model sees the
            // access and its time.
            sim::card_io_read(*seg_, *card, reg, out, 1, now);
            *done = 1;
        } else {
            // Stores the caller's byte through the model; done stays 0, as a set returns no data.
            sim::card_io_write(*seg_, *card, reg, in, 1, now);
        }
        return ERROR_SUCCESS;
    }

    std::shared_ptr<sim::Segment> seg_;
    uint32_t card_;
    uint8_t channel_;
    int hold_;
};

std::shared_ptr<Object> open_port(const DeviceOpen& request, DWORD* error) {
    uint32_t n = 0;
    std::string map_error;
    std::shared_ptr<sim::Segment> seg;
    uint32_t card = 0;
    uint8_t channel = 0;
    // A name without a valid number leaves seg null and so ends in the same ERROR_FILE_NOT_FOUND
    // as a stopped daemon.
    if (port_number(request.name, &n))
        seg = sim::segment_map(machine_root(), &map_error);
    if (!seg || !seg->live() || !find_port(*seg, n, &card, &channel)) {
        *error = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    // Taken after the port is known to exist, so that opening a wrong number creates no lock file.
    int hold = take_hold("KRVSerial" + std::to_string(n), error);
    if (hold < 0)
        return nullptr;
    // From here the port object owns hold and closes it.
    return std::make_shared<SerialPort>(std::move(seg), card, channel, hold);
}

std::string multiio_state_path(uint32_t n) {
    return root_path("devices/serial/KRVPSerial" + std::to_string(n) + ".state");
}

// A multi-I/O port while cardsim serves it; a serial one keeps its state (capabilities,
// mode) in "devices/serial/KRVPSerialN.state".
class MultiIoPort final : public Object {
  public:
    MultiIoPort(std::shared_ptr<sim::Segment> seg, int state, int hold)
        : Object(Kind::Device), seg_(std::move(seg)), state_(state), hold_(hold) {}
    ~MultiIoPort() override {
        if (state_ >= 0)
            ::close(state_);
        ::close(hold_);
    }

    BOOL device_io_control(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size,
                           DWORD* returned, OVERLAPPED* overlapped) override {
        DWORD done = 0;
        DWORD error = run(code, static_cast<const BYTE*>(in), in_size, static_cast<BYTE*>(out),
                          out_size, &done);
        return complete(error, done, returned, overlapped);
    }

  private:
    DWORD run(DWORD code, const BYTE* in, DWORD in_size, BYTE* out, DWORD out_size, DWORD* done) {
        const bool set = code == kIoctlSerialSetInterfaceMode;
        // A parallel port has no state file, so every code ends here, before its buffers are
        // looked at.
        if (state_ < 0 ||
            (code != kIoctlSerialGetCaps && code != kIoctlSerialGetInterfaceMode && !set))
            return ERROR_INVALID_FUNCTION;
        if (set ? in_size < 1 : out_size < 1)
            return ERROR_INSUFFICIENT_BUFFER;
        if (set ? !in : !out)
            return ERROR_NOACCESS;
        // The state file outlives the daemon, so without this check a port would go on answering
        // after its card is gone.
        if (!seg_->live())
            return ERROR_DEVICE_NOT_CONNECTED;
        // Byte 1 is the mode; writing just that byte leaves the capabilities in byte 0 as they
        // were.
        if (set)
            return pwrite(state_, in, 1, 1) == 1 ? ERROR_SUCCESS : ERROR_GEN_FAILURE;
        const off_t at = code == kIoctlSerialGetCaps ? 0 : 1;
        // Explicit offsets make the file position irrelevant. A file too short for the byte reads
        // 0 bytes and counts as a failure.
        if (pread(state_, out, 1, at) != 1)
            return ERROR_GEN_FAILURE;
        *done = 1;
        return ERROR_SUCCESS;
    }

    std::shared_ptr<sim::Segment> seg_;
    int state_; // -1 for a parallel port
    int hold_;
};

std::shared_ptr<Object> open_multiio(const DeviceOpen& request, bool serial, DWORD* error) {
    const std::u16string prefix = serial ? kMultiIoSerialPrefix : kMultiIoParallelPrefix;
    uint32_t n = 0;
    std::string map_error;
    std::shared_ptr<sim::Segment> seg;
    int state = -1;
    if (port_number(request.name, &n, prefix))
        seg = sim::segment_map(machine_root(), &map_error);
    // Opened without O_CREAT on purpose: a missing state file means that there is no such serial
    // port.
    if (seg && seg->live() && serial)
        state = ::open(multiio_state_path(n).c_str(), O_RDWR | O_CLOEXEC);
    if (!seg || !seg->live() || (serial && state < 0)) {
        *error = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    int hold = take_hold((serial ? "KRVPSerial" : "KRVPParallel") + std::to_string(n), error);
    if (hold < 0) {
        // No port object owns the state descriptor yet, so it must be closed here.
        if (state >= 0)
            ::close(state);
        return nullptr;
    }
    return std::make_shared<MultiIoPort>(std::move(seg), state, hold);
}

} // namespace

// Writes the two-byte state file that open_multiio requires, creating it if needed. The
// capabilities are masked and the mode is stored as given: caps 0xFF and mode 0x02 become the
// bytes D7 02.
bool multiio_serial_reset(uint32_t n, BYTE caps, BYTE mode) {
    std::error_code ec;
    std::filesystem::create_directories(root_path("devices/serial"), ec);
    // The file is not truncated or replaced, so a port that is already open reads the new bytes
    // through its own descriptor.
    int fd = ::open(multiio_state_path(n).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const BYTE state[2] = {static_cast<BYTE>(caps & kSerialCapsMask), mode};
    const bool ok = pwrite(fd, state, sizeof state, 0) == static_cast<ssize_t>(sizeof state);
    ::close(fd);
    return ok;
}

void register_serial_ports() {
    register_device_target_prefix(kSerialTargetPrefix, open_port);
    // Both multi-I/O kinds share one opener; the lambdas supply the flag that decides on the
    // prefix, the state file and the lock's name.
    register_device_target_prefix(kMultiIoSerialPrefix, [](const DeviceOpen& r, DWORD* e) {
        return open_multiio(r, true, e);
    });
    register_device_target_prefix(kMultiIoParallelPrefix, [](const DeviceOpen& r, DWORD* e) {
        return open_multiio(r, false, e);
    });
}

} // namespace winsim
