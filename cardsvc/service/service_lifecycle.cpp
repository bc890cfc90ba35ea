#include "cardsvc/service/service_lifecycle.h"

#include "cardsvc/card/discovery.h"
#include "cardsvc/ipc/ipc_threads.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr DWORD kDriverRetryMs = 200;
// The threads' shortest period: without asking, a process's timed waits and sleeps end on
// the system's default tick of about 15.6 ms.
constexpr UINT kTimerPeriodMs = 1;
bool timer_period_requested = false;
constexpr const char kSection[] = "init_service_ctrl";

char log_path_buffer[512];

void ctrl_log(SERVICE_CTRL_OBJ* ctrl, const char* call, const char* format, int value) {
    char message[kLogMessageSize] = {};
    format_log_message(message, format, value);
    write_log_record(call, message, &ctrl->obj_header, kSection);
}

// Gives the timer period of service_init back once the threads that needed it are gone.
void end_timer_period() {
    if (timer_period_requested)
        timeEndPeriod(kTimerPeriodMs);
    timer_period_requested = false;
}

} // namespace

int service_init() {
    if (!timer_period_requested)
        timer_period_requested = timeBeginPeriod(kTimerPeriodMs) == TIMERR_NOERROR;
    if (!service_ctrl)
        service_ctrl = create_service_ctrl_obj();
    SERVICE_CTRL_OBJ* ctrl = service_ctrl;
    if (!ctrl) {
        printf("Service init fail%d\n", DRIVER_OBJ_CREATE_FAILED);
        return DRIVER_OBJ_CREATE_FAILED;
    }
    int result = init_service_ctrl();
    if (result != 0) {
        ctrl->init_error = result;
        printf("Service init fail%d\n", result);
        return result;
    }
    ctrl->init_state = 1;
    int found = Get_Multiple_Card_info();
    if (found != 0)
        printf("Service initial card list fail :%d\n", found);
    return 0;
}

int init_service_ctrl() {
    SERVICE_CTRL_OBJ* ctrl = service_ctrl;
    OSVERSIONINFOW version;
    std::memset(&version, 0, sizeof version);
    version.dwOSVersionInfoSize = 276;
    GetVersionExW(&version);
    std::memset(log_path_buffer, 0, sizeof log_path_buffer);
    std::strncpy(log_path_buffer, default_log_path, sizeof log_path_buffer - 1);
    std::memcpy(ctrl->obj_header.log_path, log_path_buffer, sizeof log_path_buffer);
    char message[kLogMessageSize] = {};
    format_log_message(message, "OS ver :%d.%d", static_cast<int>(version.dwMajorVersion),
                       static_cast<int>(version.dwMinorVersion));
    write_log_record("Service Start", message, &ctrl->obj_header, kSection);

    DRIVER_OBJ* drv = create_driver_obj();
    if (!drv)
        return DRIVER_OBJ_CREATE_FAILED;
    std::memcpy(drv->obj_header.log_path, log_path_buffer, sizeof log_path_buffer);
    EnterCriticalSection(&ctrl->drv_use_lock);
    ctrl->driver_obj = drv;
    LeaveCriticalSection(&ctrl->drv_use_lock);
    for (;;) {
        int opened = OpenDriverHandle(drv);
        if (opened == 0)
            break;
        Sleep(kDriverRetryMs);
        ctrl_log(ctrl, "DRIVER_OBJ/OpenDriverHandle", "Open Handle fail :%d", opened);
        printf("SERVICE_CTRL_OBJ/init_service_ctrl/OpenDriverHandle fail\n");
    }
    // From here on every request opens its own handle.
    CloseDriverHandle(drv);

    IPC_API_OBJ* ipc = create_ipc_api_obj();
    if (!ipc)
        return IPC_OBJ_CREATE_FAILED;
    std::memcpy(ipc->obj_header.log_path, log_path_buffer, sizeof log_path_buffer);
    EnterCriticalSection(&ctrl->ipc_use_lock);
    ctrl->main_ipc_io_obj = ipc;
    LeaveCriticalSection(&ctrl->ipc_use_lock);
    int started = CreateAPIConnThd(ipc);
    if (started != 0)
        ctrl_log(ctrl, "IPC_API_OBJ/CreateAPIConnThd", "create fail:%d", started);
    started = CreateAPIRecvThd(ctrl);
    if (started != 0)
        ctrl_log(ctrl, "IPC_API_OBJ/CreateAPIRecvThd", "create fail:%d", started);
    started = CreateAPISendThd(ctrl);
    if (started != 0)
        ctrl_log(ctrl, "IPC_API_OBJ/CreateAPISendThd", "create fail:%d", started);
    return 0;
}

int service_stop() {
    stop_card_discovery();
    IPC_API_OBJ* ipc = get_pipc_api_obj();
    if (!ipc) {
        end_timer_period();
        return 0;
    }
    SERVICE_CTRL_OBJ* ctrl = service_ctrl;
    int closed = CloseIOConnThd(ipc);
    if (closed != 0)
        ctrl_log(ctrl, "IPC_API_OBJ/CloseIOConnThd", "close fail:%d", closed);
    closed = CloseIORecvThd(ipc);
    if (closed != 0)
        ctrl_log(ctrl, "IPC_API_OBJ/CloseIORecvThd", "close fail:%d", closed);
    closed = CloseIOSendThd(ipc);
    if (closed != 0)
        ctrl_log(ctrl, "IPC_API_OBJ/CloseIOSendThd", "close fail:%d", closed);
    release_ipc_obj(ipc);
    end_timer_period();
    return 0;
}
