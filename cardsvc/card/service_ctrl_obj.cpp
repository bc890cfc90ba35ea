#include "cardsvc/card/service_ctrl_obj.h"

#include "cardsvc/card/objects.h"

#include <new>

SERVICE_CTRL_OBJ* service_ctrl = nullptr;

SERVICE_CTRL_OBJ* create_service_ctrl_obj() {
    SERVICE_CTRL_OBJ* ctrl = new (std::nothrow) SERVICE_CTRL_OBJ{};
    if (!ctrl)
        return nullptr;
    init_obj_header(&ctrl->obj_header, "SERVICE_CTRL_OBJ");
    InitializeCriticalSection(&ctrl->drv_use_lock);
    InitializeCriticalSection(&ctrl->card_list_lock);
    InitializeCriticalSection(&ctrl->ipc_use_lock);
    InitializeCriticalSection(&ctrl->discovery_lock);
    for (int i = 0; i < kNumberTableSize; ++i) {
        ctrl->com_table[i] = {-1, -1};
        ctrl->di_table[i] = {-1, -1, -1, -1};
        ctrl->do_table[i] = {-1, -1, -1, -1};
        ctrl->dio_table[i] = {-1, -1, -1, -1};
        ctrl->can_table[i] = {-1, -1, -1};
    }
    return ctrl;
}

void destroy_service_ctrl_obj(SERVICE_CTRL_OBJ* ctrl) {
    if (!ctrl)
        return;
    DeleteCriticalSection(&ctrl->drv_use_lock);
    DeleteCriticalSection(&ctrl->card_list_lock);
    DeleteCriticalSection(&ctrl->ipc_use_lock);
    DeleteCriticalSection(&ctrl->discovery_lock);
    delete ctrl;
}

DRIVER_OBJ* get_pdri_obj() {
    SERVICE_CTRL_OBJ* ctrl = service_ctrl;
    if (!ctrl)
        return nullptr;
    EnterCriticalSection(&ctrl->drv_use_lock);
    DRIVER_OBJ* drv = ctrl->driver_obj;
    if (drv)
        obj_acquire(&drv->state_lock, &drv->use_state, &drv->use_count);
    LeaveCriticalSection(&ctrl->drv_use_lock);
    return drv;
}

int release_driver_obj(DRIVER_OBJ* drv) {
    SERVICE_CTRL_OBJ* ctrl = service_ctrl;
    if (!drv || !ctrl)
        return DRIVER_NOT_READY;
    EnterCriticalSection(&ctrl->drv_use_lock);
    obj_release(&drv->state_lock, &drv->use_state, &drv->use_count);
    LeaveCriticalSection(&ctrl->drv_use_lock);
    return 0;
}
