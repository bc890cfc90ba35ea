// Resource and control identifiers of the bus pages, shared by the code and buspages.rc.
#pragma once

// String table: the error box's text and caption, and the device's short name.
#define IDS_ERROR_TEXT 0
#define IDS_ERROR_CAPTION 1
#define IDS_BUS_NAME 2

#define IDD_DIO_PAGE 106
#define IDD_CAN_PAGE 108

#define IDC_DIO_ROWS 1100
#define IDC_DIO_DETAILS 1101
#define IDC_DIO_HIGH 1102
#define IDC_DIO_LOW 1103
#define IDC_CAN_ROWS 1110
#define IDC_CAN_TERMINATION 1112
