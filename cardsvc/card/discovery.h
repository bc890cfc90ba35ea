// Card discovery: the cards' configuration block chains read into card, channel and device
// records, with the service-wide numbers of lines, CAN devices and COM ports; and the
// release of every card.
#pragma once

#include "cardsvc/card/objects.h"
#include "cardsvc/card/service_ctrl_obj.h"

constexpr int COM_REGISTRY_MISSING = -101;
constexpr int COM_REGISTRY_VALUE_FAIL = -102;

constexpr int kPortGroups = 256;
constexpr int kPortsPerGroup = 256;

// The bus enumerator's COM port devices, one group per card in enumeration order.
struct port_group {
    int group_number;
    int port_count; // positions filled from the registry; the others are empty
    int location[kPortsPerGroup];
    int com_number[kPortsPerGroup];
};

struct port_table {
    int group_count;
    port_group groups[kPortGroups];
};

extern const WCHAR kComEnumKey[];

int Get_Multiple_Card_info();
int release_card_list();
// The release of every card followed by a discovery of what the driver reports now, with
// no stop in between: 0 when a card is listed afterwards, -206 when none is.
int rescan_card_list();
// The stop's release: a discovery under way ends and takes down what it started, every
// card is released, and no discovery runs afterwards.
void stop_card_discovery();
int scan_com_registry(port_table* table);
int read_uart_settings(Chl_OBJ* channel, int card_index, DRIVER_OBJ* drv);

// Pools: an in-use flag per number. The lowest free number, now marked used; -1 when the
// pool is full.
int take_free_number(int* pool);
// -209 for a number outside 0..255.
int free_number(int* pool, int number);

// Tables: the lowest entry whose card_index is -1, or -1 when there is none.
template <class Entry> int find_free_entry(const Entry* table) {
    for (int i = 0; i < kNumberTableSize; ++i)
        if (table[i].card_index == -1)
            return i;
    return -1;
}
// -209 for an entry number outside 0..255.
template <class Entry> int set_table_entry(Entry* table, int number, const Entry& value) {
    if (number < 0 || number >= kNumberTableSize)
        return PARAMETER_ERROR;
    table[number] = value;
    return 0;
}
template <class Entry> int get_table_entry(const Entry* table, int number, Entry* value) {
    if (number < 0 || number >= kNumberTableSize)
        return PARAMETER_ERROR;
    *value = table[number];
    return 0;
}

// The clock of a channel block: mantissa times 10 to the exponent, or 0 when that does not
// fit a 32-bit signed integer.
int32_t clock_from_field(uint32_t mantissa, uint8_t exponent);
