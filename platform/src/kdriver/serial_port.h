// The serial port driver of the card's COM ports: the devices "\Device\KRVSerialN" that the
// DOS device names "COMn" lead to (N counts the UART channels of the cards in card order
// and channel order, as cardsim's Plug and Play numbers them). Internal.
//
// A port is one user's at a time, as a serial driver keeps it: while a handle of any
// process is open, every further open fails with ERROR_ACCESS_DENIED. The hold is a lock on
// a file of the machine root, which the kernel drops when the holding process ends.
//
// Besides the open, the port answers the three interface requests of its driver. The
// interface mode is the UART's interface register (bits 0 to 2 the transceiver, bit 3 the
// RS-485 direction control, 4 carrier sense, 6 and 7 termination in RS-422 and RS-485),
// so a mode set here is what the service reads from the register and the other way round.
#pragma once

#include "platform/win32.h"

namespace winsim {

// Device type 0x9C40, buffered, any access.
inline constexpr DWORD kIoctlSerialGetCaps = 0x9C403000;          // out: 1 byte
inline constexpr DWORD kIoctlSerialGetInterfaceMode = 0x9C403004; // out: 1 byte
inline constexpr DWORD kIoctlSerialSetInterfaceMode = 0x9C403008; // in: 1 byte

// Capability bits: the transceivers fitted (0x01 RS-232, 0x02 RS-422, 0x04 RS-485), 0x10
// carrier sense, 0x40 and 0x80 termination in RS-422 and RS-485. They are the channel's
// option flags of the same bit numbers.
inline constexpr BYTE kSerialCapsMask = 0xD7;

inline constexpr char16_t kSerialTargetPrefix[] = u"\\Device\\KRVSerial";

// The ports of the multi-I/O cards: "\Device\KRVPSerialN" and "\Device\KRVPParallelN"
// (N counts the serial or parallel ports of those cards in card order and port order).
// They are held as exclusively as the COM ports above. A serial port answers the same
// three requests, from a state that cardsim writes when it starts: the capabilities its
// card description gives the port and the interface mode, which a set request replaces
// byte for byte. A parallel port answers no request.
inline constexpr char16_t kMultiIoSerialPrefix[] = u"\\Device\\KRVPSerial";
inline constexpr char16_t kMultiIoParallelPrefix[] = u"\\Device\\KRVPParallel";

// Gives multi-I/O serial port N its capabilities and interface mode; false when the state
// cannot be written.
bool multiio_serial_reset(uint32_t n, BYTE caps, BYTE mode);

// Registers the opener of the targets "\Device\KRVSerialN". While cardsim serves the
// machine root the open of an existing port succeeds; otherwise it fails with
// ERROR_FILE_NOT_FOUND. Calling it again changes nothing.
void register_serial_ports();

} // namespace winsim
