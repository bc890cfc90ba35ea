#include "platform/win32.h"
#include "cardsvc/card/log.h"
#include "cardsvc/service/service_main.h"

int _tmain(int argc, TCHAR* argv[]) {
    init_log();
    return cardsvc_entry(argc, argv);
}
