// The payloads of the information commands (type 0): the service state, the list of cards and
// the description of one card or channel, and the firmware update with its progress packets.
// Offsets count from the first byte after the 12-byte header.
#pragma once

#include <cstddef>
#include <cstdint>

// get_service_state reply: u8, 0 once start-up has completed, else the low byte of its error.
constexpr size_t kServiceStateOffset = 0;
constexpr uint32_t kServiceStateReplySize = 1;

// get_pc_card_amount reply: i32 number of cards listed.
constexpr size_t kCardAmountOffset = 0;
constexpr uint32_t kCardAmountReplySize = 4;

// Channel types of a channel information block, as both replies carry them.
constexpr int CHANNEL_CONFIG = 0;
constexpr int CHANNEL_UART = 1;
constexpr int CHANNEL_DIO = 2;
constexpr int CHANNEL_SPI = 3;

// get_card_info: the request is the card index (kIpcCardIndexOffset); the reply describes
// the card, with one entry per channel number below 64 in each of the two tables.
constexpr size_t kCardInfoIndexOffset = 0;        // u8 card index
constexpr size_t kCardInfoDibId0Offset = 1;       // u8
constexpr size_t kCardInfoDibId1Offset = 2;       // u8
constexpr size_t kCardInfoChannelCountOffset = 3; // u8, the true count even above 64
constexpr size_t kCardInfoDibInfoOffset = 4;      // 16 bytes
constexpr size_t kCardInfoDibInfoSize = 16;
constexpr size_t kCardInfoChannelTypesOffset = 20;   // u8[64], entry j: type of channel j
constexpr size_t kCardInfoChannelNumbersOffset = 84; // u8[64], entry j: j where channel j is
constexpr int kCardInfoMaxChannels = 64;
constexpr uint32_t kCardInfoReplySize = 148;

// get_channel_info: the request addresses a channel (kIpcCardIndexOffset,
// kIpcChannelNumberOffset). Every reply but the configuration channel's begins with:
constexpr size_t kChannelInfoNumberOffset = 0;  // u8 channel number
constexpr size_t kChannelInfoTypeOffset = 1;    // u8 channel type
constexpr size_t kChannelInfoVariantOffset = 2; // u8 the channel's variant byte
// A configuration channel answers four zero bytes.
constexpr uint32_t kChannelInfoConfigSize = 4;

// A UART channel.
constexpr size_t kChannelInfoUartComNumberOffset = 3; // u8
constexpr size_t kChannelInfoUartValue20Offset = 4;   // u16
constexpr size_t kChannelInfoUartValue22Offset = 6;   // u16
constexpr size_t kChannelInfoUartClockOffset = 8;     // u32 Hz
constexpr size_t kChannelInfoUartFlags28Offset = 12;  // u8, bit k = flag k
constexpr size_t kChannelInfoUartFlags29Offset = 13;  // u8, bits 0 to 3
constexpr uint32_t kChannelInfoUartSize = 16;

// A DIO channel: a head, then one record per bank.
constexpr size_t kChannelInfoDioIndexOffset = 3;     // u8 service-wide DIO channel index
constexpr size_t kChannelInfoDioSeqOffset = 4;       // u8 DIO sequence number on the card
constexpr size_t kChannelInfoDioBankCountOffset = 5; // u8
constexpr size_t kChannelInfoDioBankWideOffset = 6;  // u8 bank-wide direction flag
constexpr size_t kChannelInfoDioFlashOffset = 7;     // u8 flash-supported flag
constexpr size_t kChannelInfoDioBanksOffset = 8;
constexpr size_t kChannelInfoDioBankRecordSize = 36;
constexpr size_t kChannelInfoDioBankRecords = 32;
// Inside a bank record.
constexpr size_t kDioBankRecordIoCountOffset = 0;    // u8
constexpr size_t kDioBankRecordTypeOffset = 1;       // u8 bank type, below
constexpr size_t kDioBankRecordDescriptorOffset = 2; // u8 descriptor bits 3-2 as bits 1-0
constexpr size_t kDioBankRecordIoNumbersOffset = 4;  // u8[32] service-wide IO numbers + 1
constexpr size_t kDioBankRecordIoNumbers = 32;
// Bank kinds, as a bank descriptor and the bank record give them.
constexpr int DIO_BANK_DI = 1;
constexpr int DIO_BANK_DO = 2;
constexpr int DIO_BANK_DIO = 3;
constexpr uint32_t kChannelInfoDioSize =
    kChannelInfoDioBanksOffset + kChannelInfoDioBankRecords * kChannelInfoDioBankRecordSize;

// An SPI channel: a head, then one record per device table entry.
constexpr size_t kChannelInfoSpiIndexOffset = 3;       // u8 service-wide SPI channel index
constexpr size_t kChannelInfoSpiSeqOffset = 4;         // u8 sequence number on the card
constexpr size_t kChannelInfoSpiDeviceCountOffset = 5; // u8
constexpr size_t kChannelInfoSpiClockOffset = 8;       // u32 Hz
constexpr size_t kChannelInfoSpiDevicesOffset = 12;
constexpr size_t kChannelInfoSpiDeviceRecordSize = 12;
constexpr size_t kChannelInfoSpiDeviceRecords = 16;
// Inside a device record.
constexpr size_t kSpiDeviceRecordTypeOffset = 0;       // u8 entry type
constexpr size_t kSpiDeviceRecordLowNibbleOffset = 1;  // u8 low nibble of the entry's byte 1
constexpr size_t kSpiDeviceRecordHighNibbleOffset = 2; // u8 its high nibble
constexpr size_t kSpiDeviceRecordCanNumberOffset = 3;  // u8 CAN index + 1 of a CAN controller
constexpr size_t kSpiDeviceRecordNameOffset = 4;       // 8 bytes
constexpr size_t kSpiDeviceRecordNameSize = 8;
constexpr uint32_t kChannelInfoSpiSize =
    kChannelInfoSpiDevicesOffset + kChannelInfoSpiDeviceRecords * kChannelInfoSpiDeviceRecordSize;

// card_firmware_update request: the card index (kIpcCardIndexOffset), then
constexpr size_t kFirmwareSizeOffset = 4;       // i32 image bytes to program
constexpr size_t kFirmwarePathLengthOffset = 8; // i32, a negative length counts as 0
constexpr size_t kFirmwarePathOffset = 12;      // the path's 8-bit characters
// Its progress packets: u8 0 (started), 1 to 10 (tenths programmed), 11 (finished).
constexpr size_t kFirmwareProgressOffset = 0;
constexpr uint32_t kFirmwareProgressSize = 1;
constexpr uint8_t FIRMWARE_PROGRESS_START = 0;
constexpr uint8_t FIRMWARE_PROGRESS_FINISH = 11;
