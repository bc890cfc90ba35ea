#include "cardsvc/ipc/com_commands.h"
#include "cardsvc/ipc/ipc_reply.h"

#include "cardsvc/card/objects.h"
#include "cardsvc/card/service_ctrl_obj.h"
#include "protocol/uart_baud.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

typedef std::basic_string<WCHAR> wide_string;

constexpr uint32_t kUartLineControl = 3;
constexpr uint32_t kUartInterface = 0x0E;
constexpr uint8_t kDivisorLatchAccess = 0x80;
constexpr int kComDbBitmapBytes = 32;
constexpr DWORD kDosTargetChars = 80;
constexpr DWORD kMapNameChars = 81;
constexpr DWORD kMapDataBytes = 162;
constexpr DWORD kDeviceDescBytes = 512;
constexpr size_t kFriendlyNameChars = 81;
constexpr int kDosRemoveTries = 50;
const WCHAR kSerialMapKey[] = TEXT("Hardware\\DeviceMap\\SerialComm");

using reply_buf = ipc_reply_buf<kComIdleStatusReplySize>;

// The driver, card and serial channel a request names, each with a use taken.
struct com_target {
    DRIVER_OBJ* drv = nullptr;
    Card_OBJ* card = nullptr;
    Chl_OBJ* channel = nullptr;
};

void release_target(com_target* t) {
    if (t->channel)
        release_channel(t->channel, t->card);
    if (t->card)
        release_card(t->card);
    if (t->drv)
        release_driver_obj(t->drv);
    *t = com_target();
}

// The lookups every command of the family but the idle status makes: 0, or the code of
// the first that fails (with every use given back).
int find_target(const uint8_t* request, com_target* t) {
    const uint8_t* p = request + kIpcHeaderSize;
    int card_index = static_cast<int>(get_u32_le(p + kIpcCardIndexOffset));
    int channel_number = static_cast<int8_t>(p[kIpcChannelNumberOffset]);
    t->drv = get_pdri_obj();
    if (!t->drv)
        return DRIVER_NOT_READY;
    int code = 0;
    if (card_index > 255)
        code = PARAMETER_ERROR;
    else if (!(t->card = find_card(card_index)))
        code = CARD_NOT_FOUND;
    else if (!(t->channel = find_channel(t->card, channel_number)))
        code = CHANNEL_NOT_FOUND;
    else if (t->channel->channel_type != CHANNEL_UART)
        code = PARAMETER_ERROR;
    if (code != 0)
        release_target(t);
    return code;
}

int write_uart(const com_target& t, uint32_t offset, int value) {
    uint8_t byte = static_cast<uint8_t>(value);
    return PCIEIO_IOWrite(t.drv, t.card->card_index, t.channel->uart.io_base + offset, 1, &byte);
}

// The divisor latch, then the line format; the first failed write ends it.
bool set_line(const com_target& t, int baud_code, int word_length, int stop_bits, int parity) {
    int divisor = uart_code_to_divisor(baud_code);
    int line = word_length | stop_bits * 4;
    if (parity > 0)
        line |= ((parity - 1) * 16) | 8;
    return write_uart(t, kUartLineControl, kDivisorLatchAccess) == 0 &&
           write_uart(t, 0, divisor & 0xFF) == 0 && write_uart(t, 1, (divisor >> 8) & 0xFF) == 0 &&
           write_uart(t, kUartLineControl, line) == 0;
}

// ---- Names of a port ------------------------------------------------------------------

wide_string com_name(int number) {
    char digits[16];
    sprintf_s(digits, "COM%d", number);
    wide_string name;
    for (const char* c = digits; *c; ++c)
        name += static_cast<WCHAR>(*c);
    return name;
}

// "%s (%s)" of a description and a port name, or the name alone without a description.
wide_string described_name(const wide_string& description, const wide_string& port) {
    wide_string name = description.empty() ? port : description + TEXT(" (") + port + TEXT(")");
    if (name.size() > kFriendlyNameChars - 1)
        name.resize(kFriendlyNameChars - 1);
    return name;
}

void print_wide(const char* format, const WCHAR* text) {
    char line[1200];
    sprintf_s(line, format, text);
    printf("%s", line);
}

bool set_sz(HKEY key, const WCHAR* name, const wide_string& text) {
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR))) == ERROR_SUCCESS;
}

// In the serial device map, the first REG_SZ value whose text is `from` becomes `to`.
// 1 when it was changed, 0 when none matched or the map does not open, -1 when the write
// failed.
int move_serial_map_entry(const wide_string& from, const wide_string& to) {
    HKEY map = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSerialMapKey, 0, KEY_ALL_ACCESS, &map) != ERROR_SUCCESS)
        return 0;
    int result = 0;
    for (DWORD i = 0;; ++i) {
        WCHAR name[kMapNameChars + 1] = {};
        BYTE data[kMapDataBytes + sizeof(WCHAR)] = {};
        DWORD name_chars = kMapNameChars;
        DWORD data_bytes = kMapDataBytes;
        DWORD type = 0;
        LONG r = RegEnumValueW(map, i, name, &name_chars, nullptr, &type, data, &data_bytes);
        if (r == ERROR_MORE_DATA)
            continue;
        if (r != ERROR_SUCCESS)
            break;
        if (type != REG_SZ)
            continue;
        // The data need not end in a zero; the extra room of the buffer gives it one.
        const WCHAR* text = reinterpret_cast<const WCHAR*>(data);
        if (from != text)
            continue;
        result = set_sz(map, name, to) ? 1 : -1;
        break;
    }
    RegCloseKey(map);
    return result;
}

// A device registry property as text; empty when it cannot be read.
wide_string device_text(HDEVINFO set, SP_DEVINFO_DATA* dev, DWORD property, DWORD limit_bytes) {
    std::vector<BYTE> buffer(limit_bytes + sizeof(WCHAR), 0);
    DWORD type = 0;
    if (!SetupDiGetDeviceRegistryPropertyW(set, dev, property, &type, buffer.data(), limit_bytes,
                                           nullptr))
        return wide_string();
    return wide_string(reinterpret_cast<const WCHAR*>(buffer.data()));
}

// The friendly name, grown to its size; false for a device without one.
bool friendly_name(HDEVINFO set, SP_DEVINFO_DATA* dev, wide_string* out) {
    std::vector<BYTE> buffer(256);
    for (;;) {
        DWORD type = 0, required = 0;
        if (SetupDiGetDeviceRegistryPropertyW(set, dev, SPDRP_FRIENDLYNAME, &type, buffer.data(),
                                              static_cast<DWORD>(buffer.size()), &required)) {
            buffer.resize(buffer.size() + sizeof(WCHAR), 0);
            *out = reinterpret_cast<const WCHAR*>(buffer.data());
            return true;
        }
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || required <= buffer.size())
            return false;
        buffer.assign(required, 0);
    }
}

bool set_friendly_name(HDEVINFO set, SP_DEVINFO_DATA* dev, const wide_string& name) {
    return SetupDiSetDeviceRegistryPropertyW(
               set, dev, SPDRP_FRIENDLYNAME, reinterpret_cast<const BYTE*>(name.c_str()),
               static_cast<DWORD>((name.size() + 1) * sizeof(WCHAR))) != FALSE;
}

void comdb_change(int number, bool claim) {
    HCOMDB db = nullptr;
    if (ComDBOpen(&db) != ERROR_SUCCESS)
        return;
    if (claim)
        ComDBClaimPort(db, static_cast<DWORD>(number), TRUE, nullptr);
    else
        ComDBReleasePort(db, static_cast<DWORD>(number));
    ComDBClose(db);
}

// What rename_com_port has changed so far, for the undo.
struct rename_state {
    HDEVINFO set = INVALID_HANDLE_VALUE;
    SP_DEVINFO_DATA dev{};
    bool friendly_changed = false;
    bool new_claimed = false;
    bool old_released = false;
    bool serial_map_changed = false;
};

int undo_rename(rename_state* s, int code, bool device_step, const wide_string& old_name,
                const wide_string& new_name, int new_number, int old_number) {
    printf("%s", device_step ? "#ERROR : step 3 fail\n" : "#ERROR : step 2 fail\n");
    printf("#DEBUG : Handle failed block.\n");
    if (s->friendly_changed) {
        printf("#DEBUG : Set friendly name back.\n");
        wide_string description = device_text(s->set, &s->dev, SPDRP_DEVICEDESC, kDeviceDescBytes);
        print_wide("#DEBUG : device desc:%S\n", description.c_str());
        set_friendly_name(s->set, &s->dev, described_name(description, old_name));
    }
    if (s->new_claimed) {
        printf("#DEBUG : Release new port number in COM DB back.\n");
        comdb_change(new_number, false);
    }
    if (s->old_released) {
        printf("#DEBUG : Claim old port number in COM DB back.\n");
        comdb_change(old_number, true);
    }
    if (s->serial_map_changed) {
        printf("DEBUG : set the \\HARDWARE\\DEVICEMAP\\SERIALCOMM field back.\n");
        move_serial_map_entry(new_name, old_name);
    }
    if (s->set != INVALID_HANDLE_VALUE)
        SetupDiDestroyDeviceInfoList(s->set);
    return code;
}

// Steps 1 to 3: the number is free, the port is not open, the DOS name moves. 0 or the
// step's code.
int check_and_move_dos_name(int new_number, const wide_string& old_name,
                            const wide_string& new_name) {
    HCOMDB db = nullptr;
    LONG r = ComDBOpen(&db);
    if (r != ERROR_SUCCESS) {
        printf("#ERROR : open COM DB fail, GetLastError:%d\n", static_cast<int>(r));
        return -1;
    }
    BYTE bitmap[kComDbBitmapBytes] = {};
    r = ComDBGetCurrentPortUsage(db, bitmap, kComDbBitmapBytes, CDB_REPORT_BITS, nullptr);
    if (r != ERROR_SUCCESS) {
        ComDBClose(db);
        printf("#ERROR : get current port usage in COM DB fail, GetLastError:%d\n",
               static_cast<int>(r));
        return -2;
    }
    if (bitmap[(new_number - 1) / 8] & (1 << ((new_number - 1) % 8))) {
        ComDBClose(db);
        printf("#ERROR : Port has been previously claimed and user doesn't want to override\n");
        return -3;
    }
    ComDBClose(db);

    WCHAR target[kDosTargetChars] = {};
    if (!QueryDosDeviceW(old_name.c_str(), target, kDosTargetChars)) {
        printf("#DEBUG : query dos device fail\n");
        return 0;
    }
    wide_string path = TEXT("\\\\.\\") + old_name;
    HANDLE port = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
        printf("#ERROR : handle is invalid, the com port is open, warn the user (%d)\n",
               static_cast<int>(GetLastError()));
        return -4;
    }
    CloseHandle(port);

    if (!QueryDosDeviceW(old_name.c_str(), target, kDosTargetChars)) {
        printf("#ERROR : This shouldn't happen\n");
        return -5;
    }
    bool removed = false;
    bool gone = false;
    for (int i = 0; i < kDosRemoveTries && !gone; ++i) {
        removed = DefineDosDeviceW(DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION |
                                       DDD_EXACT_MATCH_ON_REMOVE,
                                   old_name.c_str(), target) != FALSE;
        WCHAR probe[kDosTargetChars];
        gone = QueryDosDeviceW(old_name.c_str(), probe, kDosTargetChars) == 0;
    }
    if (!gone) {
        printf("#ERROR : remove old definition fail\n");
        return -6;
    }
    if (!DefineDosDeviceW(DDD_RAW_TARGET_PATH, new_name.c_str(), target)) {
        if (removed)
            DefineDosDeviceW(DDD_RAW_TARGET_PATH, old_name.c_str(), target);
        printf("#ERROR : first fix up the remove definition\n");
        return -7;
    }
    return 0;
}

} // namespace

int rename_com_port(int new_number, int old_number) {
    // The usage bitmap covers the numbers the wire can carry; nothing else is indexed.
    if (new_number < kComNumberMin || new_number > kComNumberMax || old_number < kComNumberMin ||
        old_number > kComNumberMax)
        return PARAMETER_ERROR;
    const wide_string old_name = com_name(old_number);
    const wide_string new_name = com_name(new_number);
    rename_state s;
    auto failed = [&](int code, bool device_step) {
        return undo_rename(&s, code, device_step, old_name, new_name, new_number, old_number);
    };

    if (int r = check_and_move_dos_name(new_number, old_name, new_name); r != 0)
        return failed(r, false);

    int result = 0;
    int moved = move_serial_map_entry(old_name, new_name);
    if (moved < 0)
        result = -8;
    s.serial_map_changed = moved > 0;

    if (s.serial_map_changed) {
        HCOMDB db = nullptr;
        LONG r = ComDBOpen(&db);
        if (r != ERROR_SUCCESS) {
            printf("#ERROR : open COM DB fail, GetLastError:%d\n", static_cast<int>(r));
            return failed(-1, false);
        }
        r = ComDBReleasePort(db, static_cast<DWORD>(old_number));
        if (r != ERROR_SUCCESS) {
            ComDBClose(db);
            printf("#ERROR : release COM%d in DB fail, GetLastError:%d\n", old_number,
                   static_cast<int>(r));
            return failed(-9, false);
        }
        s.old_released = true;
        r = ComDBClaimPort(db, static_cast<DWORD>(new_number), TRUE, nullptr);
        if (r != ERROR_SUCCESS) {
            ComDBClose(db);
            printf("#ERROR : claim COM%d in DB fail, GetLastError:%d\n", new_number,
                   static_cast<int>(r));
            return failed(-10, false);
        }
        s.new_claimed = true;
        ComDBClose(db);
    }

    s.set = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
    if (s.set == INVALID_HANDLE_VALUE) {
        printf("#ERROR : get DeviceInfoSet fail\n");
        return failed(-11, true);
    }
    const wide_string pattern = TEXT("KARVO I/O COM Port (") + old_name + TEXT(")");
    bool found = false;
    for (DWORD i = 0; !found; ++i) {
        s.dev = SP_DEVINFO_DATA{};
        s.dev.cbSize = sizeof(SP_DEVINFO_DATA);
        if (!SetupDiEnumDeviceInfo(s.set, i, &s.dev))
            break;
        wide_string name;
        found = friendly_name(s.set, &s.dev, &name) && name.find(pattern) != wide_string::npos;
    }
    if (!found) {
        printf("#ERROR : nothing match\n");
        return failed(-12, true);
    }

    HKEY key = SetupDiOpenDevRegKey(s.set, &s.dev, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_ALL_ACCESS);
    if (key == INVALID_HANDLE_VALUE || !key) {
        printf("#ERROR : can't open dev reg key, GetLastError():x%X\n",
               static_cast<unsigned>(GetLastError()));
        return failed(-13, true);
    }
    wide_string description = device_text(s.set, &s.dev, SPDRP_DEVICEDESC, kDeviceDescBytes);
    if (!set_friendly_name(s.set, &s.dev, described_name(description, new_name))) {
        printf("#ERROR : Set friendly name failed, GetLastError():x%X\n",
               static_cast<unsigned>(GetLastError()));
        RegCloseKey(key);
        return failed(-14, true);
    }
    s.friendly_changed = true;
    LONG r = RegSetValueExW(key, TEXT("PortName"), 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(new_name.c_str()),
                            static_cast<DWORD>((new_name.size() + 1) * sizeof(WCHAR)));
    if (r != ERROR_SUCCESS) {
        printf("#ERROR : Set port name failed, GetLastError():x%X\n", static_cast<unsigned>(r));
        RegCloseKey(key);
        return failed(-15, true);
    }
    RegCloseKey(key);

    // The port re-reads its device key when it restarts.
    SP_DEVINSTALL_PARAMS_W params{};
    params.cbSize = sizeof params;
    if (SetupDiGetDeviceInstallParamsW(s.set, &s.dev, &params)) {
        params.Flags |= DI_PROPERTIES_CHANGE;
        SetupDiSetDeviceInstallParamsW(s.set, &s.dev, &params);
    }
    SP_PROPCHANGE_PARAMS change{};
    change.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
    change.ClassInstallHeader.InstallFunction = DIF_PROPERTYCHANGE;
    change.StateChange = DICS_PROPCHANGE;
    change.Scope = DICS_FLAG_GLOBAL;
    change.HwProfile = 0;
    SetupDiSetClassInstallParamsW(s.set, &s.dev, &change.ClassInstallHeader, sizeof change);
    SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, s.set, &s.dev);
    SetupDiDestroyDeviceInfoList(s.set);
    return result;
}

int set_com_parameter(const uint8_t* request, IPC_API_OBJ* ipc, int slot) {
    reply_buf r = start_reply<reply_buf>(request);
    com_target t;
    if (int code = find_target(request, &t); code != 0) {
        fail(&r, code);
        return send_reply(ipc, slot, &r, 0);
    }
    const uint8_t* p = request + kIpcHeaderSize;
    int interface_mode = p[kComInterfaceModeOffset];
    int mode_bits[kComModeBitCount]; // interface register bits 3 to 7
    for (size_t k = 0; k < kComModeBitCount; ++k)
        mode_bits[k] = p[kComModeBit3Offset + k];
    int baud_code = p[kComBaudCodeOffset], word_length = p[kComWordLengthOffset];
    int stop_bits = p[kComStopBitsOffset], parity = p[kComParityOffset];
    uart_channel& u = t.channel->uart;
    // Each value lands in a field of a register: one outside its range would set the
    // neighbouring bits (the divisor latch, break, another mode).
    bool valid = interface_mode <= 2 && baud_code < kUartBaudCodeCount && word_length <= 3 &&
                 stop_bits <= 1 && parity <= 4;
    for (int bit : mode_bits)
        valid = valid && bit <= 1;
    if (!valid) {
        release_target(&t);
        fail(&r, PARAMETER_ERROR);
        return send_reply(ipc, slot, &r, 0);
    }

    if (set_line(t, baud_code, word_length, stop_bits, parity)) {
        u.settings.uart_baud_code = baud_code;
        u.settings.word_length_code = word_length;
        u.settings.stop_bits_flag = stop_bits;
        u.settings.parity_code = parity;
    } else {
        printf("IPC_API_OBJ/set_com_parameter/COM parameter set fail\n");
    }

    printf("UI : dsubt:%d , 422t = %x , 485t = %x\n", interface_mode,
           static_cast<unsigned>(mode_bits[3]), static_cast<unsigned>(mode_bits[4]));
    int wiring = 0;
    if (interface_mode == 0 && u.uart_option_bits[0])
        wiring = 1;
    else if (interface_mode == 1 && u.uart_option_bits[1])
        wiring = 2;
    else if (interface_mode == 2 && u.uart_option_bits[2]) {
        wiring = 4;
        mode_bits[0] = 1; // RS-485 needs the direction control
    }
    int value = wiring;
    for (int k = 0; k < 5; ++k)
        value |= mode_bits[k] << (3 + k);
    printf("IPC_API_OBJ/set_com_parameter/COM GPIO set : %x (ahdc = %x)\n",
           static_cast<unsigned>(value), static_cast<unsigned>(mode_bits[0]));
    if (write_uart(t, kUartInterface, value) == 0) {
        u.settings.interface_mode = interface_mode;
        for (int k = 0; k < 5; ++k)
            u.settings.mode_bits[k] = mode_bits[k];
    } else {
        printf("IPC_API_OBJ/set_com_parameter/COM GPIO set fail\n");
    }
    release_target(&t);
    return send_reply(ipc, slot, &r, 0);
}

int get_com_parameter(const uint8_t* request, IPC_API_OBJ* ipc, int slot) {
    reply_buf r = start_reply<reply_buf>(request);
    com_target t;
    if (int code = find_target(request, &t); code != 0) {
        fail(&r, code);
        return send_reply(ipc, slot, &r, kComParameterReplySize);
    }
    const uart_settings& s = t.channel->uart.settings;
    const int fields[kComParameterReplySize] = {
        s.interface_mode, s.reserved_a,       s.reserved_b,     s.mode_bits[0],
        s.mode_bits[1],   s.mode_bits[2],     s.mode_bits[3],   s.mode_bits[4],
        s.uart_baud_code, s.word_length_code, s.stop_bits_flag, s.parity_code,
    };
    for (uint32_t k = 0; k < kComParameterReplySize; ++k)
        payload(&r)[k] = static_cast<uint8_t>(fields[k]);
    release_target(&t);
    return send_reply(ipc, slot, &r, kComParameterReplySize);
}

int set_com_number(const uint8_t* request, IPC_API_OBJ* ipc, int slot) {
    reply_buf r = start_reply<reply_buf>(request);
    const uint8_t* p = request + kIpcHeaderSize;
    int old_number = static_cast<int8_t>(p[kComOldNumberOffset]);
    int new_number = static_cast<int8_t>(p[kComNewNumberOffset]);
    printf("IPC_API_OBJ/set_com_number/old_com_index = %d , new_com_index = %d\n", old_number,
           new_number);
    com_target t;
    if (int code = find_target(request, &t); code != 0) {
        fail(&r, code);
        return send_reply(ipc, slot, &r, 0);
    }
    // Only the channel's own port is moved: another number may be another channel's port,
    // or no port of the cards at all.
    if (old_number < kComNumberMin || old_number > kComNumberMax || new_number < kComNumberMin ||
        new_number > kComNumberMax || old_number != t.channel->uart.com_number) {
        printf("Set COM:%d to COM:%d fail:%d\n", old_number, new_number, PARAMETER_ERROR);
        fail(&r, PARAMETER_ERROR);
    } else {
        int result = rename_com_port(new_number, old_number);
        if (result == 0) {
            t.channel->uart.com_number = new_number;
            service_ctrl->com_table[old_number] = {-1, -1};
            service_ctrl->com_table[new_number] = {t.card->card_index, t.channel->channel_number};
            printf("Set COM:%d to COM:%d success\n", old_number, new_number);
        } else {
            printf("Set COM:%d to COM:%d fail:%d\n", old_number, new_number, result);
        }
    }
    release_target(&t);
    return send_reply(ipc, slot, &r, 0);
}

int get_com_number(const uint8_t* request, IPC_API_OBJ* ipc, int slot) {
    reply_buf r = start_reply<reply_buf>(request);
    com_target t;
    if (int code = find_target(request, &t); code != 0) {
        fail(&r, code);
        return send_reply(ipc, slot, &r, kComNumberReplySize);
    }
    payload(&r)[0] = static_cast<uint8_t>(t.channel->uart.com_number);
    release_target(&t);
    return send_reply(ipc, slot, &r, kComNumberReplySize);
}

int get_com_port_idle_status(const uint8_t* request, IPC_API_OBJ* ipc, int slot) {
    reply_buf r = start_reply<reply_buf>(request);
    HCOMDB db = nullptr;
    LONG code = ComDBOpen(&db);
    if (code != ERROR_SUCCESS) {
        printf("IPC_WITH_UI_OBJ/get_com_port_idle_status/ComDBOpen/err:%d\n",
               static_cast<int>(code));
        fail(&r, static_cast<int>(code));
        return send_reply(ipc, slot, &r, kComIdleStatusReplySize);
    }
    BYTE usage[kComIdleStatusReplySize] = {};
    code = ComDBGetCurrentPortUsage(db, usage, kComIdleStatusReplySize, CDB_REPORT_BYTES, nullptr);
    if (code != ERROR_SUCCESS) {
        printf("IPC_WITH_UI_OBJ/get_com_port_idle_status/ComDBGetCurrentPortUsage/err:%d\n",
               static_cast<int>(code));
        fail(&r, static_cast<int>(code));
    } else {
        std::memcpy(payload(&r), usage, kComIdleStatusReplySize);
    }
    ComDBClose(db);
    return send_reply(ipc, slot, &r, kComIdleStatusReplySize);
}

const ipc_cmd_entry com_cmd_table[] = {
    {IPC_TYPE_UART, IPC_CMD_SET_COM_PARAMETER, set_com_parameter},
    {IPC_TYPE_UART, IPC_CMD_GET_COM_PARAMETER, get_com_parameter},
    {IPC_TYPE_UART, IPC_CMD_SET_COM_NUMBER, set_com_number},
    {IPC_TYPE_UART, IPC_CMD_GET_COM_NUMBER, get_com_number},
    {IPC_TYPE_UART, IPC_CMD_GET_COM_PORT_IDLE_STATUS, get_com_port_idle_status},
};
const size_t com_cmd_table_size = sizeof com_cmd_table / sizeof com_cmd_table[0];
