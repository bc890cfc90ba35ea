// The card driver's control device "\\.\KRVioCtl". Its requests run in the calling
// process against the cards' shared segment that cardsim keeps in the machine root, under
// the card's lock, so a request costs what the card's models do. Internal.
#pragma once

#include "platform/win32.h"

namespace winsim {

// Control codes of the eight requests (device type 0x9C40, buffered, any access).
inline constexpr DWORD kIoctlGetCardCount = 0x9C402400;
inline constexpr DWORD kIoctlGetDriverVersion = 0x9C402410;
inline constexpr DWORD kIoctlPopEventHeader = 0x9C402800;
inline constexpr DWORD kIoctlInitCardEvent = 0x9C402804;
inline constexpr DWORD kIoctlIoRead = 0x9C40280C;
inline constexpr DWORD kIoctlIoWrite = 0x9C402810;
inline constexpr DWORD kIoctlMemoryRead = 0x9C402814;
inline constexpr DWORD kIoctlMemoryWrite = 0x9C402818;

inline constexpr DWORD kIoRequestBytes = 268;
inline constexpr DWORD kIoDataBytes = 256;
inline constexpr DWORD kMemRequestBytes = 16396;
inline constexpr DWORD kMemDataBytes = 16384;

// Registers the opener of "KRVioCtl" with CreateFileW's device routing. While cardsim
// serves the machine root the open succeeds; otherwise it fails with ERROR_FILE_NOT_FOUND,
// as with the driver not loaded. Calling it again changes nothing.
void register_control_device();

} // namespace winsim
