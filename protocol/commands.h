// The command codes of the service's pipes, by family (`type`): every code a client sends
// and every code of a packet the service sends on its own. Names follow the operations.
#pragma once

#include <cstdint>

// Information (IPC_TYPE_INFORMATION).
constexpr uint8_t IPC_CMD_HEARTBEAT = 0x00;
constexpr uint8_t IPC_CMD_GET_SERVICE_STATE = 0x01;
constexpr uint8_t IPC_CMD_GET_SERVICE_VERSION = 0x02;
constexpr uint8_t IPC_CMD_GET_DRIVER_VERSION = 0x03;
constexpr uint8_t IPC_CMD_GET_PC_CARD_AMOUNT = 0x04;
constexpr uint8_t IPC_CMD_GET_CARD_INFO = 0x05;
constexpr uint8_t IPC_CMD_GET_CHANNEL_INFO = 0x06;
constexpr uint8_t IPC_CMD_CARD_FIRMWARE_UPDATE = 0x07;
constexpr uint8_t IPC_CMD_RESCAN_CARDS = 0x08;
// The same code is init_cmd from the service and shutdown_dll from a client.
constexpr uint8_t IPC_CMD_INIT = 0xFE;
constexpr uint8_t IPC_CMD_SHUTDOWN_DLL = 0xFE;
// Every family answers echo.
constexpr uint8_t IPC_CMD_ECHO = 0xFF;

// UART (IPC_TYPE_UART).
constexpr uint8_t IPC_CMD_SET_COM_PARAMETER = 0x01;
constexpr uint8_t IPC_CMD_GET_COM_PARAMETER = 0x02;
constexpr uint8_t IPC_CMD_SET_COM_NUMBER = 0x03;
constexpr uint8_t IPC_CMD_GET_COM_NUMBER = 0x04;
constexpr uint8_t IPC_CMD_GET_COM_PORT_IDLE_STATUS = 0x05;

// The DIO and CAN families come in two forms: a code n addresses one bank of a DIO channel
// (one CAN device by card, channel and slot), n + 0x30 one IO by its service-wide number
// (one CAN device by its CAN index).
constexpr uint8_t kIpcByIndexCmdOffset = 0x30;

// DIO (IPC_TYPE_DIO), bank form.

constexpr uint8_t IPC_CMD_SET_DIO_ONE_BANK_PARAMETER = 0x01;
constexpr uint8_t IPC_CMD_GET_DIO_ONE_BANK_PARAMETER = 0x02;
constexpr uint8_t IPC_CMD_SET_DIO_ONE_BANK_DIRECTION = 0x03;
constexpr uint8_t IPC_CMD_GET_DIO_ONE_BANK_DIRECTION = 0x04;
constexpr uint8_t IPC_CMD_SET_DIO_ONE_BANK_STATE = 0x05;
constexpr uint8_t IPC_CMD_GET_DIO_ONE_BANK_STATE = 0x06;
constexpr uint8_t IPC_CMD_SET_DIO_ONE_BANK_INVERT = 0x07;
constexpr uint8_t IPC_CMD_GET_DIO_ONE_BANK_INVERT = 0x08;
constexpr uint8_t IPC_CMD_SET_DIO_ONE_BANK_POSITIVE_LATCH = 0x09;
constexpr uint8_t IPC_CMD_GET_DIO_ONE_BANK_POSITIVE_LATCH = 0x0A;
constexpr uint8_t IPC_CMD_SET_DIO_ONE_BANK_NEGATIVE_LATCH = 0x0B;
constexpr uint8_t IPC_CMD_GET_DIO_ONE_BANK_NEGATIVE_LATCH = 0x0C;
constexpr uint8_t IPC_CMD_SET_DIO_ONE_BANK_POSITIVE_COUNTER = 0x0D;
constexpr uint8_t IPC_CMD_GET_DIO_ONE_BANK_POSITIVE_COUNTER = 0x0E;
constexpr uint8_t IPC_CMD_SET_DIO_ONE_BANK_NEGATIVE_COUNTER = 0x0F;
constexpr uint8_t IPC_CMD_GET_DIO_ONE_BANK_NEGATIVE_COUNTER = 0x10;
constexpr uint8_t IPC_CMD_SET_DIO_ONE_BANK_COUNTER_COUNT = 0x11;
constexpr uint8_t IPC_CMD_GET_DIO_ONE_BANK_COUNTER_COUNT = 0x12;
constexpr uint8_t IPC_CMD_SET_DIO_ONE_BANK_RISING_EVENT = 0x13;
constexpr uint8_t IPC_CMD_GET_DIO_ONE_BANK_RISING_EVENT = 0x14;
constexpr uint8_t IPC_CMD_SET_DIO_ONE_BANK_FALLING_EVENT = 0x15;
constexpr uint8_t IPC_CMD_GET_DIO_ONE_BANK_FALLING_EVENT = 0x16;
constexpr uint8_t IPC_CMD_SET_DIO_ONE_BANK_OUTPUT_INIT_STATE = 0x17;
constexpr uint8_t IPC_CMD_GET_DIO_ONE_BANK_OUTPUT_INIT_STATE = 0x18;

// DIO, by-index form.
constexpr uint8_t IPC_CMD_SET_DIO_ONE_IO_PARAMETER_BY_INDEX = 0x31;
constexpr uint8_t IPC_CMD_GET_DIO_ONE_IO_PARAMETER_BY_INDEX = 0x32;
constexpr uint8_t IPC_CMD_SET_DIO_ONE_IO_DIRECTION_BY_INDEX = 0x33;
constexpr uint8_t IPC_CMD_GET_DIO_ONE_IO_DIRECTION_BY_INDEX = 0x34;
constexpr uint8_t IPC_CMD_SET_DIO_ONE_IO_STATE_BY_INDEX = 0x35;
constexpr uint8_t IPC_CMD_GET_DIO_ONE_IO_STATE_BY_INDEX = 0x36;
constexpr uint8_t IPC_CMD_SET_DIO_ONE_IO_INVERT_BY_INDEX = 0x37;
constexpr uint8_t IPC_CMD_GET_DIO_ONE_IO_INVERT_BY_INDEX = 0x38;
constexpr uint8_t IPC_CMD_SET_DIO_ONE_IO_POSITIVE_LATCH_BY_INDEX = 0x39;
constexpr uint8_t IPC_CMD_GET_DIO_ONE_IO_POSITIVE_LATCH_BY_INDEX = 0x3A;
constexpr uint8_t IPC_CMD_SET_DIO_ONE_IO_NEGATIVE_LATCH_BY_INDEX = 0x3B;
constexpr uint8_t IPC_CMD_GET_DIO_ONE_IO_NEGATIVE_LATCH_BY_INDEX = 0x3C;
constexpr uint8_t IPC_CMD_SET_DIO_ONE_IO_POSITIVE_COUNTER_BY_INDEX = 0x3D;
constexpr uint8_t IPC_CMD_GET_DIO_ONE_IO_POSITIVE_COUNTER_BY_INDEX = 0x3E;
constexpr uint8_t IPC_CMD_SET_DIO_ONE_IO_NEGATIVE_COUNTER_BY_INDEX = 0x3F;
constexpr uint8_t IPC_CMD_GET_DIO_ONE_IO_NEGATIVE_COUNTER_BY_INDEX = 0x40;
constexpr uint8_t IPC_CMD_SET_DIO_ONE_IO_COUNTER_COUNT_BY_INDEX = 0x41;
constexpr uint8_t IPC_CMD_GET_DIO_ONE_IO_COUNTER_COUNT_BY_INDEX = 0x42;
constexpr uint8_t IPC_CMD_SET_DIO_ONE_IO_RISING_EVENT_BY_INDEX = 0x43;
constexpr uint8_t IPC_CMD_GET_DIO_ONE_IO_RISING_EVENT_BY_INDEX = 0x44;
constexpr uint8_t IPC_CMD_SET_DIO_ONE_IO_FALLING_EVENT_BY_INDEX = 0x45;
constexpr uint8_t IPC_CMD_GET_DIO_ONE_IO_FALLING_EVENT_BY_INDEX = 0x46;
constexpr uint8_t IPC_CMD_SET_DIO_ONE_IO_OUTPUT_INIT_STATE_BY_INDEX = 0x47;
constexpr uint8_t IPC_CMD_GET_DIO_ONE_IO_OUTPUT_INIT_STATE_BY_INDEX = 0x48;

// DIO events; the last is the event packet the service sends.
constexpr uint8_t IPC_CMD_REGISTER_DIO_EVENT = 0x81;
constexpr uint8_t IPC_CMD_CHECK_REGISTER_DIO_EVENT = 0x82;
constexpr uint8_t IPC_CMD_GET_DIO_EVENT_STATE = 0x83;
constexpr uint8_t IPC_CMD_GET_DIO_EVENT_STATE_BY_INDEX = 0x84;
constexpr uint8_t IPC_CMD_SET_DIO_ONE_BANK_CALLBACK_FUNCTION_STATE = 0x85;
constexpr uint8_t IPC_CMD_SET_DIO_ONE_IO_CALLBACK_FUNCTION_STATE_BY_INDEX = 0x86;
constexpr uint8_t IPC_CMD_SEND_DIO_EVENT_CALLBACK_FUNCTION_BY_INDEX = 0x87;

// CAN (IPC_TYPE_SPI), by card, channel and device slot.
constexpr uint8_t IPC_CMD_SET_CSPI_ONE_CAN_CONFIG = 0x01;
constexpr uint8_t IPC_CMD_GET_CSPI_ONE_CAN_CONFIG = 0x02;
constexpr uint8_t IPC_CMD_SET_CSPI_ONE_CAN_MODE = 0x03;
constexpr uint8_t IPC_CMD_GET_CSPI_ONE_CAN_MODE = 0x04;
constexpr uint8_t IPC_CMD_SET_CSPI_ONE_CAN_REMOTE = 0x05;
constexpr uint8_t IPC_CMD_GET_CSPI_ONE_CAN_REMOTE = 0x06;
constexpr uint8_t IPC_CMD_SET_CSPI_ONE_CAN_BAUDRATE = 0x07;
constexpr uint8_t IPC_CMD_GET_CSPI_ONE_CAN_BAUDRATE = 0x08;
constexpr uint8_t IPC_CMD_SET_CSPI_ONE_CAN_SID_MODE = 0x09;
constexpr uint8_t IPC_CMD_GET_CSPI_ONE_CAN_SID_MODE = 0x0A;
constexpr uint8_t IPC_CMD_SET_CSPI_ONE_CAN_SID = 0x0B;
constexpr uint8_t IPC_CMD_GET_CSPI_ONE_CAN_SID = 0x0C;
constexpr uint8_t IPC_CMD_SET_CSPI_ONE_CAN_TERMINATION = 0x0D;
constexpr uint8_t IPC_CMD_GET_CSPI_ONE_CAN_TERMINATION = 0x0E;
constexpr uint8_t IPC_CMD_SET_CSPI_ONE_CAN_ALL = 0x0F;
constexpr uint8_t IPC_CMD_GET_CSPI_ONE_CAN_ALL = 0x10;
constexpr uint8_t IPC_CMD_SEND_CSPI_ONE_CAN_DATA = 0x11;
constexpr uint8_t IPC_CMD_RECV_CSPI_ONE_CAN_DATA = 0x12;

// CAN, by CAN index.
constexpr uint8_t IPC_CMD_SET_CAN_CONFIG_BY_INDEX = 0x31;
constexpr uint8_t IPC_CMD_GET_CAN_CONFIG_BY_INDEX = 0x32;
constexpr uint8_t IPC_CMD_SET_CAN_MODE_BY_INDEX = 0x33;
constexpr uint8_t IPC_CMD_GET_CAN_MODE_BY_INDEX = 0x34;
constexpr uint8_t IPC_CMD_SET_CAN_REMOTE_BY_INDEX = 0x35;
constexpr uint8_t IPC_CMD_GET_CAN_REMOTE_BY_INDEX = 0x36;
constexpr uint8_t IPC_CMD_SET_CAN_BAUDRATE_BY_INDEX = 0x37;
constexpr uint8_t IPC_CMD_GET_CAN_BAUDRATE_BY_INDEX = 0x38;
constexpr uint8_t IPC_CMD_SET_CAN_SID_MODE_BY_INDEX = 0x39;
constexpr uint8_t IPC_CMD_GET_CAN_SID_MODE_BY_INDEX = 0x3A;
constexpr uint8_t IPC_CMD_SET_CAN_SID_BY_INDEX = 0x3B;
constexpr uint8_t IPC_CMD_GET_CAN_SID_BY_INDEX = 0x3C;
constexpr uint8_t IPC_CMD_SET_CAN_TERMINATION_BY_INDEX = 0x3D;
constexpr uint8_t IPC_CMD_GET_CAN_TERMINATION_BY_INDEX = 0x3E;
constexpr uint8_t IPC_CMD_SET_CAN_ALL_BY_INDEX = 0x3F;
constexpr uint8_t IPC_CMD_GET_CAN_ALL_BY_INDEX = 0x40;
constexpr uint8_t IPC_CMD_SEND_CAN_DATA_BY_INDEX = 0x41;
constexpr uint8_t IPC_CMD_RECV_CAN_DATA_BY_INDEX = 0x42;

// CAN send and receive enables, events and callbacks. 0x81, 0x83 and 0x88 are the packets
// the CAN threads send; a client sending 0x81 or 0x83 gets the undefined-command reply.
constexpr uint8_t IPC_CMD_CAN_SEND_DATA_ENABLE = 0x80;
constexpr uint8_t IPC_CMD_CAN_SEND_DATA_FINISH = 0x81;
constexpr uint8_t IPC_CMD_CAN_RECV_DATA_ENABLE = 0x82;
constexpr uint8_t IPC_CMD_CAN_RECV_DATA = 0x83;
constexpr uint8_t IPC_CMD_SET_CAN_EVENT_BY_INDEX = 0x84;
constexpr uint8_t IPC_CMD_GET_CAN_EVENT_BY_INDEX = 0x85;
constexpr uint8_t IPC_CMD_GET_CAN_RECV_QUEUE_BY_INDEX = 0x86;
constexpr uint8_t IPC_CMD_SET_CAN_CALLBACK_FUNCTION_STATE_BY_INDEX = 0x87;
constexpr uint8_t IPC_CMD_SEND_CAN_EVENT_CALLBACK_FUNCTION_BY_INDEX = 0x88;
