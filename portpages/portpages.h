// The records and shared services of the Ports property pages. Everything runs on the
// property sheet's thread; each page owns one context, allocated by its provider.
#pragma once

#include "platform/win32.h"
#include "portpages/resource.h"

#include <cstring>

inline constexpr int kPortNameChars = 20;

// The shared state of the serial page and its advanced dialog.
struct serial_advanced_context {
    DWORD fifo_rx_max;
    DWORD fifo_tx_max;
    DWORD rx_level;
    DWORD tx_level;
    WCHAR port_name[kPortNameChars];
    HDEVINFO device_info_set;
    PSP_DEVINFO_DATA device_info_data;
    BYTE interface_supported;
    BYTE port_interface_caps;
    BYTE current_mode;
    BYTE current_termination;
    BYTE current_carrier_sense;
    BYTE new_mode;
    BYTE new_termination;
    BYTE new_carrier_sense;
    BYTE kept_mode_bit;
};

struct serial_page_context {
    WCHAR port_name[kPortNameChars];
    DWORD baud;
    int parity;
    int data_bits;
    int stop_bits;
    int flow_control;
    HDEVINFO device_info_set;
    PSP_DEVINFO_DATA device_info_data;
    BOOL local_machine;
    BOOL advanced_allowed;
    serial_advanced_context* advanced;
};

struct parallel_page_context {
    HDEVINFO device_info_set;
    PSP_DEVINFO_DATA device_info_data;
    BOOL local_machine;
    DWORD filter_resource_method;
    DWORD legacy_detection;
    WCHAR port_name[kPortNameChars];
};

inline constexpr int kCardPorts = 32;
inline constexpr int kIdentityChars = 17;

// The keys that tie a port device to its card (from the devices' instance ids).
struct card_identity {
    WCHAR vendor[5];
    WCHAR device[5];
    WCHAR subsystem[9];
    WCHAR location[kIdentityChars];
};

enum port_kind : DWORD { PORT_NONE = 0, PORT_SERIAL = 1, PORT_PARALLEL = 2 };

struct port_record {
    DWORD kind;
    DWORD number;
    DWORD index; // port index - 1
    DWORD large_fifo;
    DWORD rx_level;
    DWORD tx_level;
    DWORD legacy_detection;
    DWORD clock_rate;
};

struct card_page_context {
    HDEVINFO device_info_set;
    PSP_DEVINFO_DATA device_info_data;
    BOOL local_machine;
    card_identity card;
    port_record ports[kCardPorts];
    DWORD serial_count;
    DWORD parallel_count;
    DWORD enable_aspm;
    // Port index (1 to 32) of each entry of the port list, and the entries shown.
    DWORD list_port_index[kCardPorts];
    DWORD list_count;
    DWORD selected; // port index of the selected entry, 0 when none
    WCHAR port_name[kPortNameChars];
    DWORD start_address;
    DWORD end_address;
    DWORD ext_start_address;
    DWORD ext_end_address;
    DWORD irq;
    DWORD large_fifo_factor;
};

// Module-wide values, set by LibMain.
extern HINSTANCE module_instance;

// Message boxes from the string table: the text string is a format for the arguments. The
// button pressed, or 0 after the generic error was shown instead.
int show_message(HWND owner, UINT text_id, UINT caption_id, UINT type, ...);
void show_generic_error(HWND owner);

// Bounded string handling: every copy and format fits its destination and is terminated.
void copy_text(WCHAR* dest, size_t chars, const WCHAR* src);
void format_text(WCHAR* dest, size_t chars, const WCHAR* format, ...);
bool load_text(UINT id, WCHAR* dest, int chars);
// The decimal number in the digits that follow the first `skip` characters, 0 without.
DWORD number_after(const WCHAR* text, size_t skip);

// Registry values of a device's hardware key.
HKEY open_device_key(HDEVINFO set, PSP_DEVINFO_DATA data, REGSAM access);
bool read_dword(HKEY key, const WCHAR* name, DWORD* value);
LSTATUS write_dword(HKEY key, const WCHAR* name, DWORD value);
bool read_text(HKEY key, const WCHAR* name, WCHAR* dest, DWORD bytes);
LSTATUS write_text(HKEY key, const WCHAR* name, const WCHAR* text);

// DIF_PROPERTYCHANGE with DICS_PROPCHANGE and global scope; false when the class install
// parameters cannot be set.
bool call_property_change(HDEVINFO set, PSP_DEVINFO_DATA data);
void add_install_flags(HDEVINFO set, PSP_DEVINFO_DATA data, DWORD flags, DWORD flags_ex);
// The friendly name "<description> (<port name>)" from the device description.
BOOL set_friendly_name_from_description(HDEVINFO set, PSP_DEVINFO_DATA data,
                                        const WCHAR* port_name);

// Creates the value `name` of the Ports key (the registry key of the profile section
// "Ports") when it is missing; true when it was created.
bool create_ports_value(const WCHAR* name, const WCHAR* text, DWORD bytes);

// Sends one of the serial port driver's requests to the port's own device: 0, or 13 when
// the port cannot be opened or the request fails.
inline constexpr DWORD kIoctlGetInterfaceCaps = 0x9C403000;
inline constexpr DWORD kIoctlGetInterfaceMode = 0x9C403004;
inline constexpr DWORD kIoctlSetInterfaceMode = 0x9C403008;
DWORD port_device_request(const WCHAR* port_name, DWORD code, void* input, DWORD input_size,
                          void* output, DWORD output_size);

// Combo boxes and list boxes by control id.
void add_combo_text(HWND dialog, int id, const WCHAR* text);
void enable_control(HWND dialog, int id, BOOL enable);
// Tells the property sheet that the page holds a change, which enables its Apply.
void mark_changed(HWND page);
void set_trackbar(HWND dialog, int id, int low, int high, int position);
int trackbar_position(HWND dialog, int id);
void set_label(HWND dialog, int id, UINT format_id, int value);

// Port renaming and the in-use checks.
inline constexpr int kComDbBytes = 32;
// Reads the registry image of the COM name database; its length in bytes, 0 on failure.
DWORD read_comdb_image(BYTE* image, DWORD size);
bool com_number_claimed(DWORD number);
void lpt_numbers_in_use(bool in_use[9]);
int rename_com_port(HWND owner, HDEVINFO set, PSP_DEVINFO_DATA data, DWORD old_number,
                    DWORD new_number);
int rename_card_com_port(HWND owner, card_page_context* context, DWORD new_number);
int rename_card_parallel_port(HWND owner, card_page_context* context, DWORD new_number);
DWORD rename_parallel_port(HWND owner, parallel_page_context* context, DWORD new_number);

// The card page finds its ports among the devices of the card's bus enumerator.
// The device key (all access) of the port with `port_index`, its device information set
// (to be destroyed by the caller) and element, and its kind; nullptr when there is none.
HKEY find_port_device(const card_page_context* context, DWORD port_index, HDEVINFO* set_out,
                      SP_DEVINFO_DATA* data_out, DWORD* kind_out = nullptr);

// Page and dialog procedures.
INT_PTR CALLBACK serial_page_proc(HWND page, UINT message, WPARAM wparam, LPARAM lparam);
INT_PTR CALLBACK serial_advanced_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);
INT_PTR CALLBACK parallel_page_proc(HWND page, UINT message, WPARAM wparam, LPARAM lparam);
INT_PTR CALLBACK card_page_proc(HWND page, UINT message, WPARAM wparam, LPARAM lparam);

// Paths of the stores the pages share with Windows.
inline constexpr WCHAR kSerialDeviceMap[] = TEXT("HARDWARE\\DEVICEMAP\\SERIALCOMM");
inline constexpr WCHAR kParallelDeviceMap[] = TEXT("HARDWARE\\DEVICEMAP\\PARALLEL PORTS");
inline constexpr WCHAR kPortsKey[] =
    TEXT("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Ports\\");
inline constexpr WCHAR kDefaultSettings[] = TEXT("9600,n,8,1");
