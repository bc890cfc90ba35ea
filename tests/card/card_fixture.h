// A service control object of its own for each test, with whatever cards the test leaves
// released afterwards.
#pragma once

#include "card/discovery.h"
#include "card/objects.h"
#include "card/service_ctrl.h"
#include "support.h"

class CardModel : public testsupport::FreshRoot {
  protected:
    void SetUp() override {
        FreshRoot::SetUp();
        init_log(); // no thread of an earlier test is left to hold the log lock
        ctrl = create_service_ctrl_obj();
        ASSERT_NE(ctrl, nullptr);
        service_ctrl = ctrl;
    }
    void TearDown() override {
        if (ctrl->card_head)
            release_card_list();
        if (ctrl->driver_obj)
            destroy_driver_obj(ctrl->driver_obj);
        service_ctrl = nullptr;
        destroy_service_ctrl_obj(ctrl);
        FreshRoot::TearDown();
    }
    SERVICE_CTRL_OBJ* ctrl = nullptr;
};
