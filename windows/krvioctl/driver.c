/* krvioctl.sys: the stand-in kernel driver of the card under Wine. It builds the cards
 * from the images the setup tool wrote into its service key ("Parameters", values "Card1"
 * to "CardN", REG_BINARY), serves the control device "\Device\KRVioCtl" ("\\.\KRVioCtl")
 * and one serial port device "\Device\KRVSerialN" per UART channel that the setup tool
 * named ("Parameters", value "PortN", REG_SZ "COMn"), with that DOS name and its entry in
 * the serial device map, as a serial driver keeps them.
 *
 * It is also the port driver of the multi-I/O cards' ports that the setup tool named:
 * "\Device\KRVPSerialN" ("MultiIoSerialN", REG_SZ "COMn", and "MultiIoSerialNInterface",
 * REG_BINARY: the capabilities and the interface mode after a start) answering the three
 * requests of the serial port driver from that state, a set replacing the mode byte for
 * byte, and "\Device\KRVPParallelN" ("MultiIoParallelN", REG_SZ "LPTn") answering none;
 * each with its DOS name and its entry in the serial or parallel device map.
 *
 * Requests run at PASSIVE_LEVEL under one mutex: the service sends them one at a time
 * anyway, and the models keep all their state in the store. */
#include <ntddk.h>

#include "windows/krvioctl/store_c.h"

#define POOL_TAG 0x4B4B7672u /* "rvKK" in a pool dump */
#define NAME_CHARS 64
#define MAX_CARDS 16
#define MAX_PORTS 512
#define MAX_MULTIIO_PORTS 64
/* The control interface of the virtual card and the serial port driver's requests
 * (card_store.h). */
#define KRV_IOCTL_CONTROL 0x9C402C00u
#define SERIAL_GET_CAPS 0x9C403000u
#define SERIAL_GET_INTERFACE_MODE 0x9C403004u
#define SERIAL_SET_INTERFACE_MODE 0x9C403008u
#define SERIAL_CAPS_MASK 0xD7u

enum device_kind { kind_control, kind_serial, kind_multiio_serial, kind_multiio_parallel };

typedef struct device_extension {
    enum device_kind kind;
    ULONG port;
    PVOID owner; /* the file object of the port's one user, or NULL */
    UCHAR caps;  /* a multi-I/O serial port's interface capabilities and mode */
    UCHAR mode;
    WCHAR name[NAME_CHARS];
    WCHAR link[NAME_CHARS];
} device_extension;

/* Every block the store was given, freed when the driver goes. */
typedef struct block {
    struct block* next;
    ULONGLONG pad; /* keeps the store's memory 16-aligned */
} block;

typedef struct globals {
    void* store;
    KMUTEX lock;
    block* blocks;
    LARGE_INTEGER frequency;
    PDEVICE_OBJECT control;
    PDEVICE_OBJECT ports[MAX_PORTS];
    ULONG port_count;
    PDEVICE_OBJECT multiio[MAX_MULTIIO_PORTS];
    ULONG multiio_count;
} globals;

static globals* g;

static void* allocate(void* context, size_t bytes) {
    block* b = ExAllocatePoolWithTag(NonPagedPool, sizeof(block) + bytes, POOL_TAG);
    (void)context;
    if (!b)
        return NULL;
    RtlZeroMemory(b, sizeof(block) + bytes);
    b->next = g->blocks;
    g->blocks = b;
    return b + 1;
}

/* The performance counter is a plain call; the clock of the shared data page traps under
 * Wine, so that one is not read on the request path. */
static uint64_t now_us(void* context) {
    LARGE_INTEGER c = KeQueryPerformanceCounter(NULL);
    uint64_t f = (uint64_t)g->frequency.QuadPart;
    uint64_t t = (uint64_t)c.QuadPart;
    (void)context;
    return t / f * 1000000u + t % f * 1000000u / f;
}

/* The status whose Win32 code, as the I/O manager gives it to the caller, is `error`:
 * the usual statuses for the store's own answers, and a Win32 code in an NTSTATUS of the
 * Win32 facility for the errors the control interface's faults give. */
static NTSTATUS status_of(uint32_t error) {
    switch (error) {
    case 0:
        return STATUS_SUCCESS;
    case 1: /* ERROR_INVALID_FUNCTION */
        return STATUS_INVALID_DEVICE_REQUEST;
    case 87: /* ERROR_INVALID_PARAMETER */
        return STATUS_INVALID_PARAMETER;
    case 122: /* ERROR_INSUFFICIENT_BUFFER */
        return STATUS_BUFFER_TOO_SMALL;
    default:
        return (NTSTATUS)(0xC0070000u | (error & 0xFFFFu));
    }
}

static void append(WCHAR* to, ULONG capacity, const WCHAR* text) {
    ULONG n = 0;
    while (n < capacity - 1 && to[n])
        ++n;
    for (; n < capacity - 1 && *text; ++n, ++text)
        to[n] = *text;
    to[n] = 0;
}

static void append_number(WCHAR* to, ULONG capacity, ULONG v) {
    WCHAR digits[12], text[12];
    ULONG n = 0, i;
    do {
        digits[n++] = (WCHAR)(L'0' + v % 10);
        v /= 10;
    } while (v);
    for (i = 0; i < n; ++i)
        text[i] = digits[n - 1 - i];
    text[n] = 0;
    append(to, capacity, text);
}

/* A value of an open key, in pool memory the caller frees, or NULL. */
static PKEY_VALUE_PARTIAL_INFORMATION query_value(HANDLE key, const WCHAR* name) {
    UNICODE_STRING n;
    ULONG size = 0;
    NTSTATUS s;
    PKEY_VALUE_PARTIAL_INFORMATION info;
    RtlInitUnicodeString(&n, name);
    s = ZwQueryValueKey(key, &n, KeyValuePartialInformation, NULL, 0, &size);
    if (s != STATUS_BUFFER_TOO_SMALL && s != STATUS_BUFFER_OVERFLOW)
        return NULL;
    info = ExAllocatePoolWithTag(PagedPool, size, POOL_TAG);
    if (!info)
        return NULL;
    if (!NT_SUCCESS(ZwQueryValueKey(key, &n, KeyValuePartialInformation, info, size, &size))) {
        ExFreePoolWithTag(info, POOL_TAG);
        return NULL;
    }
    return info;
}

static HANDLE open_parameters(PUNICODE_STRING registry_path) {
    OBJECT_ATTRIBUTES attrs;
    HANDLE service = NULL, params = NULL;
    UNICODE_STRING sub;
    InitializeObjectAttributes(&attrs, registry_path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               NULL, NULL);
    if (!NT_SUCCESS(ZwOpenKey(&service, KEY_READ, &attrs)))
        return NULL;
    RtlInitUnicodeString(&sub, L"Parameters");
    InitializeObjectAttributes(&attrs, &sub, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, service,
                               NULL);
    if (!NT_SUCCESS(ZwOpenKey(&params, KEY_READ, &attrs)))
        params = NULL;
    ZwClose(service);
    return params;
}

/* Builds the cards of "Card1" onwards. A value that is not a buildable card fails the
 * load, so that a broken installation shows at StartService, not as a card gone missing. */
static NTSTATUS load_cards(HANDLE params) {
    NTSTATUS status = STATUS_SUCCESS;
    ULONG i;
    void* desc = ExAllocatePoolWithTag(PagedPool, krv_description_bytes(), POOL_TAG);
    if (!desc)
        return STATUS_INSUFFICIENT_RESOURCES;
    for (i = 1; i <= MAX_CARDS && NT_SUCCESS(status); ++i) {
        WCHAR name[16] = L"Card";
        PKEY_VALUE_PARTIAL_INFORMATION value;
        enum krv_add_result r;
        append_number(name, 16, i);
        value = query_value(params, name);
        if (!value)
            break;
        r = value->Type == REG_BINARY ? krv_store_add_image(g->store, value->Data,
                                                            value->DataLength, desc, allocate, NULL)
                                      : krv_add_bad_image;
        if (r != krv_add_ok) {
            DbgPrint("krvioctl: %ls: %s\n", name,
                     r == krv_add_bad_image ? "not a card image" : "the card cannot be built");
            status =
                r == krv_add_no_memory ? STATUS_INSUFFICIENT_RESOURCES : STATUS_INVALID_PARAMETER;
        }
        ExFreePoolWithTag(value, POOL_TAG);
    }
    ExFreePoolWithTag(desc, POOL_TAG);
    return status;
}

static NTSTATUS make_device(PDRIVER_OBJECT driver, const WCHAR* name, const WCHAR* link,
                            enum device_kind kind, ULONG port, PDEVICE_OBJECT* out) {
    UNICODE_STRING n, l;
    PDEVICE_OBJECT dev = NULL;
    device_extension* ext;
    NTSTATUS s;
    RtlInitUnicodeString(&n, name);
    s = IoCreateDevice(driver, sizeof(device_extension), &n,
                       kind == kind_serial || kind == kind_multiio_serial ? FILE_DEVICE_SERIAL_PORT
                       : kind == kind_multiio_parallel ? FILE_DEVICE_PARALLEL_PORT
                                                       : FILE_DEVICE_UNKNOWN,
                       0, FALSE, &dev);
    if (!NT_SUCCESS(s))
        return s;
    ext = dev->DeviceExtension;
    RtlZeroMemory(ext, sizeof *ext);
    ext->kind = kind;
    ext->port = port;
    append(ext->name, NAME_CHARS, name);
    append(ext->link, NAME_CHARS, link);
    RtlInitUnicodeString(&n, ext->name);
    RtlInitUnicodeString(&l, ext->link);
    s = IoCreateSymbolicLink(&l, &n);
    if (!NT_SUCCESS(s)) {
        IoDeleteDevice(dev);
        return s;
    }
    dev->Flags |= DO_BUFFERED_IO;
    dev->Flags &= ~DO_DEVICE_INITIALIZING;
    *out = dev;
    return STATUS_SUCCESS;
}

static void delete_device(PDEVICE_OBJECT dev) {
    device_extension* ext = dev->DeviceExtension;
    UNICODE_STRING l;
    RtlInitUnicodeString(&l, ext->link);
    IoDeleteSymbolicLink(&l);
    if (ext->kind == kind_serial || ext->kind == kind_multiio_serial)
        RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, L"SERIALCOMM", ext->name);
    if (ext->kind == kind_multiio_parallel)
        RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, L"PARALLEL PORTS", ext->name);
    IoDeleteDevice(dev);
}

/* A REG_SZ value of up to 15 characters into `text`; false when there is none. */
static BOOLEAN query_name(HANDLE params, const WCHAR* value_name, WCHAR* text) {
    PKEY_VALUE_PARTIAL_INFORMATION value = query_value(params, value_name);
    ULONG chars, i;
    if (!value)
        return FALSE;
    chars = value->Type == REG_SZ ? value->DataLength / sizeof(WCHAR) : 0;
    for (i = 0; i < 15 && i < chars; ++i)
        text[i] = ((const WCHAR*)value->Data)[i];
    text[i] = 0;
    ExFreePoolWithTag(value, POOL_TAG);
    return text[0] != 0;
}

/* The parallel device map, a volatile key as the rest of HARDWARE. */
static void write_parallel_map(const WCHAR* device, const WCHAR* lpt) {
    UNICODE_STRING path, value;
    OBJECT_ATTRIBUTES attrs;
    HANDLE key = NULL;
    WCHAR data[NAME_CHARS] = L"\\DosDevices\\";
    ULONG chars;
    RtlInitUnicodeString(&path, L"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\PARALLEL PORTS");
    InitializeObjectAttributes(&attrs, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    if (!NT_SUCCESS(ZwCreateKey(&key, KEY_ALL_ACCESS, &attrs, 0, NULL, REG_OPTION_VOLATILE, NULL)))
        return;
    append(data, NAME_CHARS, lpt);
    for (chars = 0; data[chars]; ++chars)
        ;
    RtlInitUnicodeString(&value, device);
    ZwSetValueKey(key, &value, 0, REG_SZ, data, (chars + 1) * sizeof(WCHAR));
    ZwClose(key);
}

/* The multi-I/O cards' ports that the setup tool named, serial ones first. */
static NTSTATUS make_multiio_ports(PDRIVER_OBJECT driver, HANDLE params) {
    ULONG parallel, n;
    for (parallel = 0; parallel < 2; ++parallel) {
        for (n = 0; g->multiio_count < MAX_MULTIIO_PORTS; ++n) {
            WCHAR value_name[40] = L"";
            WCHAR dos[16] = {0};
            WCHAR name[NAME_CHARS] = L"";
            WCHAR link[NAME_CHARS] = L"\\DosDevices\\";
            PDEVICE_OBJECT dev = NULL;
            device_extension* ext;
            PKEY_VALUE_PARTIAL_INFORMATION state;
            NTSTATUS s;
            ULONG chars;
            append(value_name, 40, parallel ? L"MultiIoParallel" : L"MultiIoSerial");
            append_number(value_name, 40, n);
            if (!query_name(params, value_name, dos))
                break;
            append(name, NAME_CHARS,
                   parallel ? L"\\Device\\KRVPParallel" : L"\\Device\\KRVPSerial");
            append_number(name, NAME_CHARS, n);
            append(link, NAME_CHARS, dos);
            s = make_device(driver, name, link,
                            parallel ? kind_multiio_parallel : kind_multiio_serial, n, &dev);
            if (!NT_SUCCESS(s))
                return s;
            g->multiio[g->multiio_count++] = dev;
            ext = dev->DeviceExtension;
            for (chars = 0; dos[chars]; ++chars)
                ;
            if (parallel) {
                write_parallel_map(name, dos);
                continue;
            }
            append(value_name, 40, L"Interface");
            state = query_value(params, value_name);
            if (state && state->Type == REG_BINARY && state->DataLength >= 2) {
                ext->caps = (UCHAR)(state->Data[0] & SERIAL_CAPS_MASK);
                ext->mode = state->Data[1];
            }
            if (state)
                ExFreePoolWithTag(state, POOL_TAG);
            RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, L"SERIALCOMM", name, REG_SZ, dos,
                                  (chars + 1) * sizeof(WCHAR));
        }
    }
    return STATUS_SUCCESS;
}

/* The serial port driver's three requests on a multi-I/O serial port, answered from its
 * state; a parallel port answers none. */
static uint32_t multiio_request(device_extension* ext, ULONG code, uint8_t* buffer, ULONG in_size,
                                ULONG out_size, uint32_t* done) {
    const BOOLEAN set = code == SERIAL_SET_INTERFACE_MODE;
    *done = 0;
    if (ext->kind != kind_multiio_serial ||
        (code != SERIAL_GET_CAPS && code != SERIAL_GET_INTERFACE_MODE && !set))
        return 1; /* ERROR_INVALID_FUNCTION */
    if (set ? in_size < 1 : out_size < 1)
        return 122; /* ERROR_INSUFFICIENT_BUFFER */
    if (set) {
        ext->mode = buffer[0];
        return 0;
    }
    buffer[0] = code == SERIAL_GET_CAPS ? ext->caps : ext->mode;
    *done = 1;
    return 0;
}

/* The ports that the setup tool named; a port without a name gets no device. */
static NTSTATUS make_ports(PDRIVER_OBJECT driver, HANDLE params) {
    uint32_t total = krv_store_port_count(g->store);
    ULONG n, i, chars;
    for (n = 0; n < total && n < MAX_PORTS; ++n) {
        WCHAR value_name[16] = L"Port";
        WCHAR com[16] = {0};
        WCHAR name[NAME_CHARS] = L"\\Device\\KRVSerial";
        WCHAR link[NAME_CHARS] = L"\\DosDevices\\";
        PKEY_VALUE_PARTIAL_INFORMATION value;
        PDEVICE_OBJECT dev = NULL;
        NTSTATUS s;
        append_number(value_name, 16, n);
        value = query_value(params, value_name);
        if (!value)
            continue;
        chars = value->Type == REG_SZ ? value->DataLength / sizeof(WCHAR) : 0;
        for (i = 0; i < 15 && i < chars; ++i)
            com[i] = ((const WCHAR*)value->Data)[i];
        ExFreePoolWithTag(value, POOL_TAG);
        if (!com[0])
            continue;
        append_number(name, NAME_CHARS, n);
        append(link, NAME_CHARS, com);
        s = make_device(driver, name, link, kind_serial, n, &dev);
        if (!NT_SUCCESS(s))
            return s;
        g->ports[g->port_count++] = dev;
        for (chars = 0; com[chars]; ++chars)
            ;
        RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, L"SERIALCOMM", name, REG_SZ, com,
                              (chars + 1) * sizeof(WCHAR));
    }
    return STATUS_SUCCESS;
}

static void release_all(void) {
    ULONG i;
    if (!g)
        return;
    for (i = 0; i < g->port_count; ++i)
        delete_device(g->ports[i]);
    for (i = 0; i < g->multiio_count; ++i)
        delete_device(g->multiio[i]);
    if (g->control)
        delete_device(g->control);
    while (g->blocks) {
        block* b = g->blocks;
        g->blocks = b->next;
        ExFreePoolWithTag(b, POOL_TAG);
    }
    if (g->store)
        ExFreePoolWithTag(g->store, POOL_TAG);
    ExFreePoolWithTag(g, POOL_TAG);
    g = NULL;
}

static NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = NT_SUCCESS(status) ? information : 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

/* A serial port is one user's at a time. The user is known by its file object: Wine
 * opens the handle even when the create fails, and sends a close for it too, so neither a
 * refused open's close nor its requests may touch the user's port. */
static NTSTATUS dispatch_create_close(PDEVICE_OBJECT dev, PIRP irp) {
    device_extension* ext = dev->DeviceExtension;
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    if (ext->kind != kind_control) {
        if (sp->MajorFunction == IRP_MJ_CREATE) {
            if (InterlockedCompareExchangePointer(&ext->owner, sp->FileObject, NULL) != NULL)
                return complete(irp, STATUS_ACCESS_DENIED, 0);
        } else {
            InterlockedCompareExchangePointer(&ext->owner, NULL, sp->FileObject);
        }
    }
    return complete(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS dispatch_control(PDEVICE_OBJECT dev, PIRP irp) {
    device_extension* ext = dev->DeviceExtension;
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    ULONG code = sp->Parameters.DeviceIoControl.IoControlCode;
    ULONG in_size = sp->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out_size = sp->Parameters.DeviceIoControl.OutputBufferLength;
    /* Buffered requests have one system buffer for both directions: the store reads every
     * field of the input before it writes the reply over it. */
    uint8_t* buffer = irp->AssociatedIrp.SystemBuffer;
    uint32_t done = 0, error;
    if ((in_size || out_size) && !buffer)
        return complete(irp, STATUS_INVALID_PARAMETER, 0);
    if (ext->kind != kind_control && ext->owner != sp->FileObject)
        return complete(irp, STATUS_ACCESS_DENIED, 0);
    if (ext->kind == kind_control && code != KRV_IOCTL_CONTROL) {
        /* The control interface's delay: every request waits before it runs. */
        ULONG delay = krv_store_delay_us(g->store);
        if (delay) {
            LARGE_INTEGER interval;
            interval.QuadPart = -(LONGLONG)delay * 10;
            KeDelayExecutionThread(KernelMode, FALSE, &interval);
        }
    }
    KeWaitForSingleObject(&g->lock, Executive, KernelMode, FALSE, NULL);
    if (ext->kind == kind_control && code == KRV_IOCTL_CONTROL)
        error = krv_store_control(g->store, buffer, in_size, buffer, out_size, &done, now_us, NULL);
    else if (ext->kind == kind_control)
        error = krv_store_request(g->store, code, buffer, in_size, buffer, out_size, &done, now_us,
                                  NULL);
    else if (ext->kind != kind_serial)
        error = multiio_request(ext, code, buffer, in_size, out_size, &done);
    else
        error = krv_store_serial_request(g->store, ext->port, code, buffer, in_size, buffer,
                                         out_size, &done, now_us, NULL);
    KeReleaseMutex(&g->lock, FALSE);
    return complete(irp, status_of(error), done);
}

static void unload(PDRIVER_OBJECT driver) {
    (void)driver;
    release_all();
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
    HANDLE params;
    NTSTATUS s;
    g = ExAllocatePoolWithTag(NonPagedPool, sizeof(globals), POOL_TAG);
    if (!g)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(g, sizeof *g);
    g->store = ExAllocatePoolWithTag(NonPagedPool, krv_store_bytes(), POOL_TAG);
    if (!g->store) {
        release_all();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(g->store, krv_store_bytes());
    krv_store_init(g->store);
    KeInitializeMutex(&g->lock, 0);
    KeQueryPerformanceCounter(&g->frequency);
    if (g->frequency.QuadPart <= 0)
        g->frequency.QuadPart = 1;

    params = open_parameters(registry_path);
    s = params ? load_cards(params) : STATUS_SUCCESS;
    if (NT_SUCCESS(s))
        s = make_device(driver, L"\\Device\\KRVioCtl", L"\\DosDevices\\KRVioCtl", kind_control, 0,
                        &g->control);
    if (NT_SUCCESS(s) && params)
        s = make_ports(driver, params);
    if (NT_SUCCESS(s) && params)
        s = make_multiio_ports(driver, params);
    if (params)
        ZwClose(params);
    if (!NT_SUCCESS(s)) {
        release_all();
        return s;
    }
    driver->MajorFunction[IRP_MJ_CREATE] = dispatch_create_close;
    driver->MajorFunction[IRP_MJ_CLOSE] = dispatch_create_close;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = dispatch_control;
    driver->DriverUnload = unload;
    return STATUS_SUCCESS;
}
