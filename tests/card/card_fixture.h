// A service control object of its own for each test, with whatever cards the test leaves
// released afterwards.
#pragma once

#include "cardsvc/card/discovery.h"
#include "cardsvc/card/objects.h"
#include "cardsvc/card/service_ctrl_obj.h"
#include "cardsvc/ipc/ipc_api.h"
#include "support.h"

#include <sstream>
#include <string>

// The card event thread's own console lines: what the DIO event delivery prints for each
// line it hands on ("Card#..." lines, tested with the delivery) is left out.
inline std::string without_delivery_lines(const std::string& printed) {
    std::istringstream in(printed);
    std::string line, out;
    while (std::getline(in, line))
        if (line.rfind("Card#", 0) != 0)
            out += line + "\n";
    return out;
}

class CardModel : public testsupport::FreshRoot {
  protected:
    void SetUp() override {
        FreshRoot::SetUp();
        init_log(); // no thread of an earlier test is left to hold the log lock
        ctrl = create_service_ctrl_obj();
        ASSERT_NE(ctrl, nullptr);
        service_ctrl = ctrl;
        // The server the card event threads deliver through; no pipe is made.
        ctrl->main_ipc_io_obj = create_ipc_api_obj();
        ASSERT_NE(ctrl->main_ipc_io_obj, nullptr);
    }
    void TearDown() override {
        if (ctrl->card_head)
            release_card_list();
        if (ctrl->driver_obj)
            destroy_driver_obj(ctrl->driver_obj);
        destroy_ipc_api_obj(ctrl->main_ipc_io_obj);
        service_ctrl = nullptr;
        destroy_service_ctrl_obj(ctrl);
        FreshRoot::TearDown();
    }
    SERVICE_CTRL_OBJ* ctrl = nullptr;
};
