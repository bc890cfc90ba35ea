#include "platform/win32.h"

int _tmain(int argc, TCHAR* argv[]) {
    (void)argc;
    (void)argv;
    return 0;
}
