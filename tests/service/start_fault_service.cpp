// The service program with one of its start-up objects failing to be made: the driver
// object (START_FAULT_DRIVER 1) or the IPC object (0). A program of the tests alone, so that
// no setting can make the installed service fail this way.
#include "cardsvc/card/log.h"
#include "cardsvc/service/service_lifecycle.h"
#include "cardsvc/service/service_main.h"
#include "platform/win32.h"

int _tmain(int argc, TCHAR* argv[]) {
    if (START_FAULT_DRIVER)
        start_allocation.driver = [] { return static_cast<DRIVER_OBJ*>(nullptr); };
    else
        start_allocation.ipc = [] { return static_cast<IPC_API_OBJ*>(nullptr); };
    init_log();
    return cardsvc_entry(argc, argv);
}
