// The first run on a machine root that has nothing yet: tools/demo.sh starts the card and
// the service, shows them at work and leaves them running.
#include "../simsys/service_fixture.h"

#include <filesystem>

namespace {

class FirstRun : public testsupport::FreshRoot {
  protected:
    void TearDown() override {
        // Whatever the script left running is stopped, also when it failed half-way.
        simsys::run_cardsvc("stop");
        std::string error;
        if (std::unique_ptr<sim::Control> ctl = sim::Control::attach(root_, &error)) {
            pid_t pid = ctl->daemon_pid();
            ctl->stop();
            ctl.reset();
            EXPECT_TRUE(testsupport::wait_until([&] { return kill(pid, 0) != 0; }, 20000));
        }
        FreshRoot::TearDown();
    }
};

TEST_F(FirstRun, OneCommandShowsTheSystemAtWorkAndLeavesItRunning) {
    std::string out_path = root_ + "/demo.out";
    std::string command =
        "BUILD='" CARD_BUILD_DIR "' bash '" DEMO_PATH "' > '" + out_path + "' 2>&1";
    int rc = system(command.c_str());
    std::ifstream f(out_path);
    std::stringstream s;
    s << f.rdbuf();
    std::string out = s.str();
    ASSERT_EQ(rc, 0) << out;
    for (const char* expected :
         {"1/5   dio     bank 0 di: DI1-DI8", "set DO1 1 -> read back: DO1 1",
          "set DO1 0 -> read back: DO1 0", "CAN2 received:", "  CAN2  123   [4]  DE AD BE EF",
          "Stop it with: "})
        EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
    // The stop line works from any shell: it names the root the demo used.
    EXPECT_NE(out.find("Stop it with: WINSIM_ROOT=" + root_ + " "), std::string::npos) << out;
    // Installing made the program folder, which holds the service's log.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(root_) / "drive_c" /
                                        "Program Files (x86)" / "KARVO" / "IoExpansionCard" /
                                        "pcie_io_card_log.txt"));
    // Still running: a client is served.
    cardclient::Client c;
    ASSERT_EQ(c.open(), 0);
    EXPECT_TRUE(c.request(IPC_TYPE_INFORMATION, IPC_CMD_ECHO, {}, 1000).has_value());
}

} // namespace
