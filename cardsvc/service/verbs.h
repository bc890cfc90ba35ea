// The console verbs of cardsvc: install, start, launch, stop, remove and query the service.
#pragma once

#include "platform/win32.h"

extern const WCHAR kServiceName[];
extern const WCHAR kServiceDescription[];
extern const WCHAR kInstallPathKey[];

// Shared with the service side, which reports through it.
extern SERVICE_STATUS service_status;

// Runs one verb as typed on the command line; the process's exit code.
int run_verb(const WCHAR* verb);

void svc_install_service();
void svc_start_service();
// -1 when no install path is recorded, else 0.
int svc_start_application();
void svc_stop_service();
void svc_remove_service();
void svc_get_service_status();
