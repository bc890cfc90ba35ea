#include "cardsvc/can/firmware.h"

#include "cardsvc/card/flash.h"
#include "cardsvc/card/objects.h"
#include "cardsvc/card/service_ctrl_obj.h"
#include "cardsvc/ipc/ipc_threads.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr const char kSection[] = "card_firmware_update";

int send_progress(IPC_API_OBJ* ipc, int slot, const ipc_header& reply, uint8_t seq, uint8_t value) {
    ipc_header h = reply;
    h.seq = seq;
    h.data_len = kFirmwareProgressSize;
    uint8_t packet[kIpcHeaderSize + kFirmwareProgressSize];
    encode_ipc_header(h, packet);
    packet[kIpcHeaderSize + kFirmwareProgressOffset] = value;
    return io_send_return_cmd(ipc, slot, packet, sizeof packet);
}

void set_failure(ipc_header* reply, int code) {
    reply->result = 0;
    reply->error_code = ipc_status_byte(code);
}

// Whether the image fits the flash, found before anything is erased: the controller takes
// the page holding the image's last byte. When it does not, the flash's size is found and
// named with the image's. 0, FIRMWARE_TOO_LARGE, or the code of a failing operation.
int check_image_fits(DRIVER_OBJ* drv, int card_index, uint32_t register_base, int firmware_size,
                     IPC_API_OBJ* ipc) {
    uint32_t last_page = (static_cast<uint32_t>(firmware_size) - 1) / kFlashPageBytes;
    int result = flash_probe_page(drv, card_index, register_base, FLASH_AREA_IMAGE,
                                  last_page * kFlashPageBytes);
    if (result != FLASH_OPERATION_REFUSED)
        return result;
    uint32_t flash_bytes = 0;
    result = flash_area_bytes(drv, card_index, register_base, FLASH_AREA_IMAGE,
                              last_page * kFlashPageBytes, &flash_bytes);
    if (result != 0)
        return result;
    printf("The firmware image of %d bytes is larger than the card's flash of %u bytes\n",
           firmware_size, flash_bytes);
    ipc_log(ipc, kSection, "Static/Card_Firmware_update",
            "Firmware image of %d bytes larger than the card's flash of %u bytes", firmware_size,
            flash_bytes);
    return FIRMWARE_TOO_LARGE;
}

// The worker's part once the file is open; the caller closes it.
int program_image(FILE* file, const ipc_header& request, int card_index, int variant,
                  uint32_t register_base, int firmware_size, DRIVER_OBJ* drv, IPC_API_OBJ* ipc,
                  int slot) {
    uint8_t header[kFirmwareHeaderBytes];
    if (fread(header, 1, sizeof header, file) < sizeof header)
        return FIRMWARE_SHORT_HEADER;
    if (variant != 0)
        return FLASH_VARIANT_NOT_SUPPORTED;
    int result = flash_wait_controller(drv, card_index, register_base, kFlashFreeLimitMs, false);
    if (result == FLASH_TIMEOUT)
        printf("wait Controller is free timeout\n");
    if (result != 0)
        return result;
    if (firmware_size == 0)
        return 0;
    result = check_image_fits(drv, card_index, register_base, firmware_size, ipc);
    if (result != 0)
        return result;

    ipc_header progress = make_reply_header(request);
    uint8_t seq = request.seq;
    int reported_tenths = 0;
    int64_t programmed = 0;
    int64_t scaled = 0;
    uint8_t page[kFlashPageBytes];
    for (;;) {
        if (programmed % kFlashSectorBytes == 0) {
            result = flash_erase_sector(register_base, card_index, drv, 0, FLASH_AREA_IMAGE,
                                        static_cast<uint32_t>(programmed));
            if (result != 0)
                return result;
        }
        if (fread(page, 1, sizeof page, file) < sizeof page)
            break;
        result = flash_program_page(page, drv, card_index, 0, register_base, FLASH_AREA_IMAGE,
                                    static_cast<uint32_t>(programmed));
        if (result != 0)
            return result;
        programmed += kFlashPageBytes;
        scaled += 25600;
        int64_t percent = scaled / firmware_size;
        if (percent >= 10 && percent <= 100 && percent % 10 == 0 &&
            percent / 10 > reported_tenths) {
            reported_tenths = static_cast<int>(percent / 10);
            send_progress(ipc, slot, progress, seq++, static_cast<uint8_t>(reported_tenths));
            printf("IPC_API_OBJ/static Card_Firmware_update/API[%d] finish percentage:%d%% \n",
                   slot, static_cast<int>(percent));
        }
        if (programmed == firmware_size)
            return 0;
    }
    return programmed == firmware_size ? 0 : FIRMWARE_FILE_TOO_SHORT;
}

// The image is read from a regular file only: a device or pipe path, a FIFO or a folder
// could block the thread that serves every client, or read as something else. A path that
// names nothing is left to the open, which fails.
bool names_other_than_a_file(const char* path) {
    if (path[0] == '\\' && path[1] == '\\' && (path[2] == '.' || path[2] == '?') && path[3] == '\\')
        return true;
    WCHAR wide[kFirmwarePathBuffer] = {};
    if (MultiByteToWideChar(CP_ACP, 0, path, -1, wide, static_cast<int>(kFirmwarePathBuffer)) == 0)
        return true;
    DWORD attributes = GetFileAttributesW(wide);
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0;
}

} // namespace

int Card_Firmware_update(const ipc_header& request, const char* path, int path_length,
                         int card_index, int variant, uint32_t register_base, int firmware_size,
                         IPC_API_OBJ* ipc, int slot) {
    DRIVER_OBJ* drv = get_pdri_obj();
    if (!drv)
        return DRIVER_NOT_READY;
    if (!ipc) {
        release_driver_obj(drv);
        return IPC_OBJ_NOT_READY;
    }
    // A negative size would have pages programmed until the file or the flash area ends.
    if (card_index < 0 || card_index > 255 || firmware_size < 0) {
        release_driver_obj(drv);
        return PARAMETER_ERROR;
    }
    printf("ROM File path(%d) :%s\n", path_length, path);
    if (path[0] && names_other_than_a_file(path)) {
        release_driver_obj(drv);
        return PARAMETER_ERROR;
    }
    // Binary and read-only, and nobody may change the image while it is programmed.
    FILE* file = path[0] ? _fsopen(path, "rb", _SH_DENYWR) : nullptr;
    if (!file) {
        release_driver_obj(drv);
        return FIRMWARE_OPEN_FAILED;
    }
    int result = program_image(file, request, card_index, variant, register_base, firmware_size,
                               drv, ipc, slot);
    fclose(file);
    release_driver_obj(drv);
    return result;
}

int card_firmware_update(const uint8_t* request, IPC_API_OBJ* ipc, int slot) {
    const uint8_t* in = request + kIpcHeaderSize;
    ipc_header h = decode_ipc_header(request);
    int card_index = static_cast<int>(get_u32_le(in + kIpcCardIndexOffset));
    int firmware_size = static_cast<int>(get_u32_le(in + kFirmwareSizeOffset));
    int path_length = static_cast<int>(get_u32_le(in + kFirmwarePathLengthOffset));
    if (path_length < 0)
        path_length = 0;
    printf("IPC_API_OBJ/card_firmware_update/card_index = %d , firmware_size = 0x%x , "
           "rom_path_length = %d\n",
           card_index, static_cast<unsigned>(firmware_size), path_length);
    ipc_header reply = make_reply_header(h);

    // The path and its terminating zero stay inside the path buffer (and so inside the
    // request, whose buffer is far larger).
    char path[kFirmwarePathBuffer] = {};
    if (static_cast<size_t>(path_length) >= kFirmwarePathBuffer) {
        set_failure(&reply, FIRMWARE_PATH_TOO_LONG);
        ipc_log(ipc, kSection, "card_firmware_update", "ROM path too long:%d", path_length);
        send_progress(ipc, slot, reply, h.seq, FIRMWARE_PROGRESS_FINISH);
        printf("IPC_API_OBJ/card_firmware_update/API[%d] Finish\n", slot);
        return FIRMWARE_PATH_TOO_LONG;
    }
    std::memcpy(path, in + kFirmwarePathOffset, static_cast<size_t>(path_length));

    bool found = false;
    DRIVER_OBJ* drv = get_pdri_obj();
    Card_OBJ* card = nullptr;
    if (!drv)
        set_failure(&reply, DRIVER_NOT_READY);
    else if (card_index < 0 || card_index > 255)
        set_failure(&reply, PARAMETER_ERROR);
    else if (!(card = find_card(card_index)))
        set_failure(&reply, CARD_NOT_FOUND);
    if (card) {
        for (int i = 0; i < card->channel_count && !found; ++i) {
            Chl_OBJ* channel = find_channel(card, i);
            if (!channel) {
                set_failure(&reply, CHANNEL_NOT_FOUND);
                continue;
            }
            printf("Chl:%d type :%d\n", i, channel->channel_type);
            if (channel->channel_type == CHANNEL_CONFIG) {
                found = true;
                send_progress(ipc, slot, reply, h.seq, FIRMWARE_PROGRESS_START);
                int result =
                    Card_Firmware_update(h, path, path_length, card_index, channel->variant,
                                         channel->register_base, firmware_size, ipc, slot);
                if (result != 0) {
                    printf("IPC_API_OBJ/card_firmware_update/Card_Firmware_update Err:%d\n",
                           result);
                    ipc_log(ipc, kSection, "Static/Card_Firmware_update", "Firmware update fail:%d",
                            result);
                    set_failure(&reply, result);
                }
            }
            release_channel(channel, card);
        }
        release_card(card);
    }
    if (drv)
        release_driver_obj(drv);
    if (!found)
        ipc_log(ipc, kSection, "Can't find Config channel", "Firmware update fail.");
    send_progress(ipc, slot, reply, h.seq, FIRMWARE_PROGRESS_FINISH);
    printf("IPC_API_OBJ/card_firmware_update/API[%d] Finish\n", slot);
    return 0;
}
