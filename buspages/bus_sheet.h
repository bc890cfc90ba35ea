// The bus property sheet: the page data both pages share, and the two pages' dialog
// procedures.
#pragma once

#include "platform/win32.h"

#include <cstdint>

// Every output and controller the service can number has a row: the service numbers at
// most 256 lines of each kind and addresses CAN controllers by a byte.
constexpr int kMaxDioRows = 3 * 256;
constexpr int kMaxCanRows = 256;

enum dio_row_kind : uint8_t { DIO_ROW_INPUT = 1, DIO_ROW_OUTPUT = 2, DIO_ROW_INOUT = 3 };

// One block per opened sheet, shared by its two pages and freed when the last of them goes.
struct bus_page_data {
    HDEVINFO device_info_set;
    PSP_DEVINFO_DATA device_info_data;
    // Pages created for the sheet and not yet released.
    int32_t live_pages;
    // Whether the sheet's connection to the service was made (and is to be closed).
    int32_t connected;

    int32_t dio_selected;
    int32_t dio_rows;
    int32_t dio_fill_result;
    uint8_t dio_kind[kMaxDioRows];
    uint8_t dio_output_number[kMaxDioRows];
    uint8_t dio_current[kMaxDioRows];
    uint8_t dio_wanted[kMaxDioRows];
    // Whether the output's state could be read; an unknown one is neither shown nor set.
    uint8_t dio_known[kMaxDioRows];
    // The first failed read of an output's state (0: none), told once per fill.
    int32_t dio_read_failure;

    int32_t can_selected;
    int32_t can_rows;
    int32_t can_fill_result;
    uint8_t can_number[kMaxCanRows];
    uint8_t can_current[kMaxCanRows];
    uint8_t can_wanted[kMaxCanRows];
    uint8_t can_known[kMaxCanRows];
    int32_t can_read_failure;
};

INT_PTR CALLBACK dio_page_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);
INT_PTR CALLBACK can_page_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);
