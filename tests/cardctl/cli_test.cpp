// cardctl run as a user runs it, against the installed service on the virtual card: what
// it prints, what it changes on the card, and how it fails.
#include "../simsys/service_fixture.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <regex>
#include <fstream>
#include <optional>

namespace {

using nlohmann::json;

// What one finished run left behind: its exit code and both output streams, kept apart because
// many tests check which stream spoke.
struct Outcome {
    int code = -1;
    std::string out;
    std::string err;
};

// A cardctl started in the background; its output goes to files of the machine root.
struct Spawned {
    pid_t pid = -1;
    std::string out_path;
    std::string err_path;
};

// Runs the real cardctl program as a child process against a service and a virtual card in the
// test's own root. A test either calls cardctl() and gets the outcome, or uses spawn_cardctl(),
// wait_ready() and finish() when something has to happen while the program runs.
class Cardctl : public simsys::ServiceTest {
  protected:
    void SetUp() override {
        ServiceTest::SetUp();
        // A fatal assertion inside a called function returns from that function only, so each step
        // is checked before the next one builds on it.
        ASSERT_FALSE(HasFatalFailure());
        start();
        ASSERT_FALSE(HasFatalFailure());
    }
    void TearDown() override {
        // Runs that a failed test left behind are collected before the base class takes down the
        // machine they talk to. Entries of -1 were already waited for by finish().
        for (pid_t pid : background_)
            if (pid > 0)
                testsupport::wait_child(pid, 1);
        ServiceTest::TearDown();
    }
    // The service running and its card listed.
    void serve() {
        ASSERT_TRUE(start_service()) << service_output();
        cardclient::Client c;
        connect(c);
    }

    Spawned spawn_cardctl(const std::vector<std::string>& args) {
        Spawned s;
        // A number of its own for each run keeps the output files of programs that run at the same
        // time apart.
        int n = ++runs_;
        s.out_path = root_ + "/cardctl-" + std::to_string(n) + ".out";
        s.err_path = root_ + "/cardctl-" + std::to_string(n) + ".err";
        s.pid = fork();
        // In the child, both output streams are pointed at the files before the program is
        // replaced, so cardctl does not write to a terminal and its output can be read while it is
        // still running.
        if (s.pid == 0) {
            int out = ::open(s.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = ::open(s.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(err, 2);
            std::vector<std::string> all{CARDCTL_PATH};
            all.insert(all.end(), args.begin(), args.end());
            // These pointers refer to the strings in "all", which must stay unchanged until
            // execv() has taken over. The closing null pointer marks the end of the list.
            std::vector<char*> argv;
            for (std::string& a : all)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only when execv() fails. 127 is the shell's code for a command that was not
            // found, and _exit() keeps the child from going on as a second copy of the test.
            _exit(127);
        }
        background_.push_back(s.pid);
        return s;
    }
    Outcome finish(const Spawned& s, int deadline_ms = 60000) {
        Outcome r;
        r.code = testsupport::wait_child(s.pid, deadline_ms);
        // A pid that has been waited for may be given to another process, so its entry is blanked
        // and TearDown() leaves it alone.
        for (pid_t& pid : background_)
            if (pid == s.pid)
                pid = -1;
        // Read after the program has ended, so the files hold everything it wrote.
        r.out = read_file(s.out_path);
        r.err = read_file(s.err_path);
        return r;
    }
    Outcome cardctl(const std::vector<std::string>& args) { return finish(spawn_cardctl(args)); }
    // A run that must succeed; its standard output.
    std::string ok(const std::vector<std::string>& args) {
        // EXPECT is used because an ASSERT cannot return from a function that has a result; the
        // test goes on and the failure is still recorded.
        Outcome r = cardctl(args);
        EXPECT_EQ(r.code, 0) << testing::PrintToString(args) << "\n" << r.out << r.err;
        return r.out;
    }
    json ok_json(std::vector<std::string> args) {
        // The option applies to the whole program and so goes in front of the verb.
        args.insert(args.begin(), "--json");
        std::string out = ok(args);
        // With exceptions turned off, text that is not JSON gives a discarded value, which the
        // next line reports together with the text.
        json j = json::parse(out, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << out;
        return j;
    }
    // Waits until a background cardctl says on its error stream that it is ready.
    void wait_ready(const Spawned& s, const std::string& word) {
        // A watch or dump reports only what happens after it has begun, so a test has to wait for
        // this word before it causes the event it expects to see.
        ASSERT_TRUE(testsupport::wait_until(
            [&] { return read_file(s.err_path).find(word) != std::string::npos; }, 30000))
            << read_file(s.err_path);
    }

    // Reads a word of card 1 through the simulator's control connection and not through cardctl,
    // which gives a second opinion on what a command did.
    uint32_t card_word(uint32_t offset) {
        std::vector<uint32_t> words;
        EXPECT_EQ(ctl_->memory_read(1, offset, 1, &words), "");
        return words.empty() ? 0 : words[0];
    }

    int runs_ = 0;
    std::vector<pid_t> background_;
};

// The default card's DIO channel: its registers, and its DO bank starts at line 8.
constexpr uint32_t kDioBase = 0x2000;
// The DI bank takes bits 0 to 7 of the channel's registers, so DO1 is bit 8.
constexpr int kDoStart = 8;

TEST_F(Cardctl, WithoutARunningServiceItSaysSoAndWhere) {
    for (const char* verb : {"cards", "status"}) {
        SCOPED_TRACE(verb);
        Outcome r = cardctl({verb});
        // The fixture has installed the service but not started it. Exit code 3 stands for a
        // service that gives no answer, and the message names the root so that the user can see
        // which machine was asked.
        EXPECT_EQ(r.code, 3) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find("stopped"), std::string::npos) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(root_), std::string::npos) << r.out << r.err;
    }
}

TEST_F(Cardctl, CardsListsChannelsWithTheirNumbers) {
    serve();
    std::string table = ok({"cards"});
    for (const char* expected :
         {"card 1  PCIE-IO 4S1D2C  (id 4b:01, 7 channels)", "1/1   uart    COM3",
          "bank 0 di: DI1-DI8  bank 1 do: DO1-DO8  bank 2 dio: DIO1-DIO16",
          "slot 0: CAN1 MCP25625  slot 1: CAN2 MCP25625"})
        EXPECT_NE(table.find(expected), std::string::npos) << expected << "\n" << table;

    json cards = ok_json({"cards"});
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0]["card"], 1);
    ASSERT_EQ(cards[0]["channels"].size(), 7u);
    // Channel 5 of card 1 is the DIO channel, and later tests address its banks as 1/5/bank.
    const json& dio = cards[0]["channels"][5];
    EXPECT_EQ(dio["type"], "dio");
    EXPECT_EQ(dio["banks"][1]["type"], "do");
    EXPECT_EQ(dio["banks"][2]["lines"].size(), 16u);
    EXPECT_EQ(cards[0]["channels"][6]["devices"][1]["can"], 2);

    json status = ok_json({"status"});
    EXPECT_EQ(status["service"], "running");
    EXPECT_EQ(status["service_version"], "1.0.0.0");
    EXPECT_EQ(status["cards"], 1);
    EXPECT_EQ(status["root"], root_);
}

TEST_F(Cardctl, OutputsAreSetOnTheCardAndReadBack) {
    serve();
    struct Case {
        std::vector<std::string> set;
        uint32_t outputs; // the DO bank's bits in the card's output register
        std::string line; // what a get of DO2 then prints
    };
    // Each case starts from what the one before left: DO2 gives 0x02, the whole bank becomes 0xF0,
    // setting DO2 adds bit 1 for 0xF2, and clearing DO5 takes away bit 4 for 0xE2. This shows that
    // setting one line keeps its neighbours.
    const Case cases[] = {
        {{"dio", "set", "DO2", "1"}, 0x02, "DO2 1\n"},
        {{"dio", "set", "1/5/1", "0xF0"}, 0xF0, "DO2 0\n"},
        {{"dio", "set", "do2", "1"}, 0xF2, "DO2 1\n"},
        {{"dio", "set", "DO5", "0"}, 0xE2, "DO2 1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.set));
        ok(c.set);
        // Shifts the DO bank down to bit 0 and masks off the lines of the DIO bank above it.
        EXPECT_EQ((card_word(kDioBase + 44) >> kDoStart) & 0xFF, c.outputs);
        EXPECT_EQ(ok({"dio", "get", "DO2"}), c.line);
    }
    json j = ok_json({"dio", "get", "DO2", "1/5/1"});
    EXPECT_EQ(j["DO2"], 1);
    EXPECT_EQ(j["1/5/1"], 0xE2);
}

TEST_F(Cardctl, WatchPrintsEachInputEdge) {
    serve();
    // With -n 2 the watch ends by itself after two edges, so finish() needs no signal to stop it.
    Spawned watch = spawn_cardctl({"--json", "dio", "watch", "DI3", "-n", "2"});
    wait_ready(watch, "watching 1 lines");
    // DI3 is bit 2. The first number gives the new levels and the second selects the lines to
    // change, so the later call with 0 and the same selection lowers DI3 alone.
    ASSERT_EQ(ctl_->set_inputs(1, 5, 1u << 2, 1u << 2), "");
    // The rising edge has to be printed before the line is lowered again, so that the two changes
    // are seen as two edges.
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return read_file(watch.out_path).find("DI3") != std::string::npos; }, 10000));
    // A line that is not watched stays quiet.
    ASSERT_EQ(ctl_->set_inputs(1, 5, 1u << 4, 1u << 4), "");
    ASSERT_EQ(ctl_->set_inputs(1, 5, 0, 1u << 2), "");
    Outcome r = finish(watch);
    EXPECT_EQ(r.code, 0) << r.err;
    // Standard error told what was being enabled before the watch began.
    EXPECT_NE(r.err.find("enabling rising and falling edges of 1 lines: DI3"), std::string::npos)
        << r.err;
    std::istringstream lines(r.out);
    std::vector<std::string> edges;
    // Each line of the output is a JSON document of its own and is parsed separately.
    for (std::string line; std::getline(lines, line);) {
        json j = json::parse(line, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << line;
        EXPECT_EQ(j["line"], "DI3");
        // The time counts seconds since 1970, so a present-day value is above 1e9; a time counted
        // from the start of the program would fail here.
        EXPECT_GT(j["time"].get<double>(), 1e9);
        edges.push_back(j["edge"]);
    }
    EXPECT_EQ(edges, (std::vector<std::string>{"rising", "falling"})) << r.out;
}

TEST_F(Cardctl, FramesGoFromOneControllerToTheOther) {
    serve();
    // Both controllers need the same bit rate to understand each other. The two calls also try a
    // number and a name for the controller, and the short and the long form of the rate.
    ok({"can", "bitrate", "1", "500k"});
    ok({"can", "bitrate", "CAN2", "500000"});
    EXPECT_EQ(ok_json({"can", "bitrate", "2"})["bitrate"], 500000);
    struct Case {
        std::string frame;
        std::string printed; // a whole line as the dump prints it
    };
    // Three hex digits make a standard identifier and eight an extended one. Dots between the data
    // bytes are allowed on input and do not show in the dump, and a frame may carry no data.
    const Case cases[] = {
        {"123#DEADBEEF", "  CAN2  123   [4]  DE AD BE EF\n"},
        {"1ABCDEF0#01.02.03.04.05.06.07.08", "  CAN2  1ABCDEF0   [8]  01 02 03 04 05 06 07 08\n"},
        {"00A#42", "  CAN2  00A   [1]  42\n"},
        {"7FF#", "  CAN2  7FF   [0]\n"},
    };
    // The count equals the number of cases, so the dump ends after the last frame and its whole
    // output can be compared.
    Spawned dump = spawn_cardctl({"can", "dump", "CAN2", "-n", "4"});
    wait_ready(dump, "listening on CAN2");
    for (const Case& c : cases)
        ok({"can", "send", "1", c.frame});
    Outcome r = finish(dump);
    EXPECT_EQ(r.code, 0) << r.err;
    std::string all;
    for (const Case& c : cases)
        all += c.printed;
    EXPECT_EQ(r.out, all);

    // The filter lets only matching identifiers through.
    Spawned filtered = spawn_cardctl({"--json", "can", "dump", "--filter", "120:7F0", "-n", "1"});
    wait_ready(filtered, "listening on CAN1 CAN2");
    // The filter compares only the bits of the mask: 0x456 & 0x7F0 is 0x450, which is not 0x120,
    // while 0x12A & 0x7F0 is 0x120. With -n 1 a frame let through wrongly would end the dump and
    // show up in the result.
    ok({"can", "send", "1", "456#01"});
    ok({"can", "send", "1", "12A#02"});
    r = finish(filtered);
    EXPECT_EQ(r.code, 0) << r.err;
    json j = json::parse(r.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.out;
    EXPECT_EQ(j["id"], 0x12A);
    EXPECT_EQ(j["can"], 2);
    EXPECT_EQ(j["data"], json::array({2}));
}

// A send that finds its controller bus-off (the bus held dominant) is refused in words, and
// a dump tells the controller's state as it changes: bus-off, then error-active again.
TEST_F(Cardctl, SendToABusOffControllerSaysSo) {
    serve();
    ok({"can", "bitrate", "1", "500k"});
    ok({"can", "bitrate", "2", "500k"});
    Spawned dump = spawn_cardctl({"can", "dump", "CAN1", "-n", "1"});
    wait_ready(dump, "listening on CAN1");
    ASSERT_EQ(ctl_->bus_hold_dominant(0, true), "");
    // Sent twice, because the refusal must read the same when the controller was already off the
    // bus before the command.
    for (int k = 0; k < 2; ++k) {
        Outcome r = cardctl({"can", "send", "1", "123#00"});
        EXPECT_EQ(r.code, 4) << k << r.err;
        EXPECT_NE(r.err.find("bus-off"), std::string::npos) << k << r.err;
    }
    wait_ready(dump, "CAN1 bus-off (TEC 255");
    ASSERT_EQ(ctl_->bus_hold_dominant(0, false), "");
    // Waiting for the recovery matters: a frame sent earlier could pass while CAN1 is still off
    // the bus, and the dump would then not end.
    wait_ready(dump, "CAN1 error-active (TEC 0, REC 0)");
    // Recovered, the controller hears the bus again; the states were no frames.
    ok({"can", "send", "2", "321#AB"});
    Outcome r = finish(dump);
    EXPECT_EQ(r.code, 0) << r.err;
    // The state changes went to standard error and did not use up the count of -n 1, so standard
    // output holds just the frame.
    EXPECT_EQ(r.out, "  CAN1  321   [1]  AB\n");
}

TEST_F(Cardctl, SeriesReportsEveryFrameAndTheBusHearsThem) {
    serve();
    // A listener of the test's own joins the bus at 100000 bit/s, the rate the controllers have
    // before anyone sets one.
    ASSERT_EQ(ctl_->bus_attach(0, 100000, true), "");
    std::string out =
        ok({"can", "series", "CAN1", "321#AA.BB", "--count", "3", "--interval", "50"});
    for (const char* line : {"frame 1 of 3 sent", "frame 2 of 3 sent", "frame 3 of 3 sent"})
        EXPECT_NE(out.find(line), std::string::npos) << out;
    int heard = 0;
    sim::CanFrame f{};
    bool got = true;
    // Empties the listener's queue until it reports that nothing was received. Only frames with
    // the series' identifier and first data byte are counted.
    while (got) {
        ASSERT_EQ(ctl_->can_receive(0, &f, &got), "");
        if (got && f.id == 0x321 && f.data[0] == 0xAA)
            ++heard;
    }
    EXPECT_EQ(heard, 3);
}

TEST_F(Cardctl, TerminationFollowsTheCommand) {
    serve();
    ok({"can", "termination", "2", "on"});
    bool on = false;
    // Card 1, channel 6, slot 1 is CAN2. The simulator is asked directly, so the check does not
    // rest on cardctl's own reading.
    ASSERT_EQ(ctl_->termination(1, 6, 1, &on), "");
    EXPECT_TRUE(on);
    EXPECT_EQ(ok({"can", "termination", "2"}), "CAN2 termination on\n");
    // CAN1 shares the channel with CAN2 and must not have been switched along with it.
    EXPECT_EQ(ok_json({"can", "termination", "1"})["termination"], false);
    ok({"can", "termination", "2", "off"});
    ASSERT_EQ(ctl_->termination(1, 6, 1, &on), "");
    EXPECT_FALSE(on);
}

TEST_F(Cardctl, ComSettingsAndRenaming) {
    serve();
    ok({"com", "set", "COM3", "--baud", "115200", "--data", "7", "--parity", "e", "--stop", "2",
        "--interface", "rs485", "--rs485-termination", "on"});
    std::string line = ok({"com", "get", "com3"});
    // 7E2 stands for 7 data bits, even parity and 2 stop bits, the values given above.
    EXPECT_EQ(line.rfind("COM3 rs485 115200 7E2 ", 0), 0u) << line;
    EXPECT_NE(line.find("rs485 termination on"), std::string::npos) << line;
    // Settings not named keep their values.
    ok({"com", "set", "3", "--baud", "9600"});
    // Read back to show that a command with only a baud rate changed that one setting.
    json j = ok_json({"com", "get", "COM3"});
    EXPECT_EQ(j["baud"], 9600);
    EXPECT_EQ(j["data_bits"], 7);
    EXPECT_EQ(j["interface"], "rs485");

    ok({"com", "rename", "COM3", "COM9"});
    EXPECT_NE(ok({"cards"}).find("1/1   uart    COM9"), std::string::npos);
    // COM4 is another port's: the service takes the request and the number stays.
    Outcome r = cardctl({"com", "rename", "COM9", "COM4"});
    // Exit code 8 marks a request that was accepted but had no effect, unlike 4 for one that was
    // refused.
    EXPECT_EQ(r.code, 8) << r.out << r.err;
    EXPECT_NE(r.err.find("still COM9"), std::string::npos) << r.err;
}

TEST_F(Cardctl, FirmwareUpdateProgramsTheFileWithProgress) {
    serve();
    std::vector<uint8_t> image(4096);
    // The bytes run 1, 8, 15 and so on; as 7 is odd, all 256 values occur before the pattern
    // repeats. Data shifted by a few bytes within a page would therefore be noticed.
    for (size_t k = 0; k < image.size(); ++k)
        image[k] = static_cast<uint8_t>(k * 7 + 1);
    std::string path = root_ + "/fw.bin";
    {
        std::ofstream f(path, std::ios::binary);
        // The file begins with 128 bytes that are not part of the image: the result speaks of 4096
        // bytes, and the flash is compared with the image alone.
        f << std::string(128, 'H');
        f.write(reinterpret_cast<const char*>(image.data()),
                static_cast<std::streamsize>(image.size()));
    }
    // Not at a terminal: a line for each tenth the service reports, never a redrawn bar.
    Outcome r = cardctl({"firmware", "update", path});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with("firmware: 100%\n")) << r.err;
    std::istringstream progress(r.err);
    // Every progress line ends in "0%" because progress is told in tenths: 10%, 20% and so on up
    // to 100%.
    for (std::string line; std::getline(progress, line);)
        EXPECT_TRUE(line.starts_with("firmware: ") && line.ends_with("0%")) << line;
    EXPECT_EQ(r.out, "card 1: 4096 bytes programmed\n");
    // With --json the progress is JSON lines on standard output before the outcome.
    r = cardctl({"--json", "firmware", "update", path});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    std::istringstream json_lines(r.out);
    std::vector<json> docs;
    for (std::string line; std::getline(json_lines, line);)
        docs.push_back(json::parse(line, nullptr, false));
    // At least the final progress line and the outcome have to be there; the two lines after this
    // index from the end and need both.
    ASSERT_GE(docs.size(), 2u) << r.out;
    EXPECT_EQ(docs[docs.size() - 2], json({{"progress", 100}})) << r.out;
    EXPECT_EQ(docs.back()["result"], "ok") << r.out;
    EXPECT_EQ(r.err, "");
    std::vector<uint8_t> flash;
    ASSERT_EQ(ctl_->flash_read(1, 1, 0, 4096, &flash), "");
    EXPECT_EQ(flash, image);

    // An image one page larger than the card's 256 KiB flash is refused before anything
    // is erased, and the flash takes the next update.
    std::string big = root_ + "/big.bin";
    // 262144 bytes fill the flash and 256 more are one page too many. The message counts 262400,
    // without the 128 bytes in front.
    std::ofstream(big, std::ios::binary) << std::string(128 + 262144 + 256, 'B');
    r = cardctl({"firmware", "update", big});
    EXPECT_EQ(r.code, 4) << r.err;
    EXPECT_NE(r.err.find("262400 image bytes"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("larger than the card's flash, nothing was erased"), std::string::npos)
        << r.err;
    ASSERT_EQ(ctl_->flash_read(1, 1, 0, 4096, &flash), "");
    // The image of the earlier update is still there, which shows that the refusal came before the
    // erase.
    EXPECT_EQ(flash, image);
    r = cardctl({"firmware", "update", path});
    EXPECT_EQ(r.code, 0) << r.err;

    // A card the service does not have: the outcome packet says so.
    r = cardctl({"firmware", "update", path, "--card", "2"});
    EXPECT_EQ(r.code, 4) << r.err;
    // The packet carries only the low byte of the error: -206 is 256 - 206 = 50, or 0x32. cardctl
    // prints it along with the full number.
    EXPECT_NE(r.err.find("0x32, no card has that index (-206)"), std::string::npos) << r.err;
}

TEST_F(Cardctl, FailuresNameWhatAndWhyWithTheirExitCodes) {
    // Checked before the service is asked.
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string says;
    };
    const Case before[] = {
        {{"frobnicate"}, 2, "unknown verb frobnicate"},
        {{"dio", "get", "DX1"}, 2, "a line is DI<n>"},
        {{"dio", "set", "DO1", "2"}, 2, "a line's value must be a decimal number from 0 to 1"},
        {{"can", "send", "1", "1234#00"}, 2, "3 or 8 hex digits"},
        {{"can", "send", "1", "123#123"}, 2, "up to 8 bytes"},
        {{"can", "send", "1", "800#00"}, 2, "too large"},
        {{"can", "bitrate", "1", "300k"}, 2, "no bit rate 300000"},
        {{"com", "set", "COM3", "--baud", "1234"}, 2, "no baud rate 1234"},
        {{"dio", "watch", "-n"}, 2, "see cardctl dio watch --help"},
        {{"firmware", "update", "/nonexistent/fw.bin"}, 7, "cannot read /nonexistent/fw.bin"},
    };
    // The service is not running yet. A command line that was sent to it would end with 3, so
    // getting 2 or 7 shows that the arguments and the file were checked first.
    for (const Case& c : before) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Outcome r = cardctl(c.args);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    serve();
    // One rule for what the cards do not have, checked against what `cardctl cards` lists:
    // exit 6, whichever answer the service would have given.
    const Case served[] = {
        {{"can", "termination", "CAN9"}, 6, "no CAN controller has the number 9"},
        {{"can", "bitrate", "CAN3"}, 6, "no CAN controller has the number 3"},
        {{"can", "send", "CAN3", "123#00"}, 6, "no CAN controller has the number 3"},
        {{"can", "series", "CAN9", "123#00"}, 6, "no CAN controller has the number 9"},
        {{"com", "get", "COM77"}, 6, "no port of the cards is COM77"},
        {{"dio", "get", "DIO99"}, 6, "no card has the line DIO99"},
        {{"dio", "get", "DO9"}, 6, "no card has the line DO9"},
        {{"dio", "set", "DO9", "1"}, 6, "no card has the line DO9"},
        {{"dio", "get", "9/5/0"}, 6, "no card has a bank 9/5/0"},
        {{"dio", "get", "1/9/0"}, 6, "no card has a bank 1/9/0"},
        {{"dio", "get", "1/5/7"}, 6, "no card has a bank 1/5/7"},
        {{"dio", "get", "2/5/0"}, 6, "no card has a bank 2/5/0"},
        // What the cards have but cannot do, and numbers in a form they do not take.
        {{"dio", "set", "DI1", "1"}, 2, "DI1 is a line of inputs"},
        {{"dio", "set", "1/5/1", "0x1FF"}, 2, "has 8 lines: its value is from 0 to 0xFF"},
        {{"dio", "get", "DIO0x10"}, 2, "the line number must be a decimal number"},
        {{"dio", "set", "DO1", "0x1"}, 2, "a line's value must be a decimal number"},
    };
    // Now the service can be asked. Names that are well formed but match nothing give 6, while a
    // request that the line or bank cannot fulfil gives 2; 0x1FF, for example, needs nine bits and
    // bank 1 has eight lines.
    for (const Case& c : served) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Outcome r = cardctl(c.args);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

TEST_F(Cardctl, NamesAreDecimalAndHexOnlyWhereWritten0x) {
    serve();
    // DO010 is DO10, which the default card's eight outputs do not have, never DO8 (010 in
    // octal); a name is printed as it is numbered.
    Outcome r = cardctl({"dio", "set", "DO010", "1"});
    EXPECT_EQ(r.code, 6) << r.err;
    EXPECT_NE(r.err.find("no card has the line DO10"), std::string::npos) << r.err;
    // DO8 is still off, so the refused command did not reach the line that an octal reading would
    // have chosen.
    EXPECT_EQ(ok({"dio", "get", "DO8"}), "DO8 0\n");
    ok({"dio", "set", "DO07", "1"});
    EXPECT_EQ(ok({"dio", "get", "do007"}), "DO7 1\n");
    ok({"dio", "set", "1/5/1", "0xA5"});
    EXPECT_EQ(ok({"dio", "get", "1/5/1"}), "1/5/1 0x000000A5\n");
    ok({"dio", "set", "1/5/1", "90"});
    // 90 without a prefix is read as decimal, and 90 is 0x5A. A bank is printed with eight hex
    // digits whatever its width.
    EXPECT_EQ(ok({"dio", "get", "1/5/1"}), "1/5/1 0x0000005A\n");
}

TEST_F(Cardctl, StatusWithTheDriverGoneSaysSoAndFails) {
    serve();
    // Takes away the virtual card's driver while the service keeps running, so the service answers
    // but cannot reach the card.
    ASSERT_EQ(ctl_->stop(), "");
    Outcome r = cardctl({"status"});
    EXPECT_EQ(r.code, 4) << r.out << r.err;
    // The report is still printed on standard output with the reason in place of the version; the
    // error itself goes to standard error.
    EXPECT_NE(r.out.find("driver version  (unreachable: "), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("cannot reach the card's driver"), std::string::npos) << r.err;
    r = cardctl({"--json", "status"});
    EXPECT_EQ(r.code, 4) << r.err;
    json j = json::parse(r.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.out;
    // In JSON the version stays as an empty string and the reason gets a field of its own, so a
    // script finds the same key in both situations.
    EXPECT_EQ(j["driver_version"], "");
    EXPECT_TRUE(j.contains("driver_error")) << r.out;
}

// The service installed from a program whose start-up cannot make one of its objects.
class StartFailure : public Cardctl {
  protected:
    void install(const std::string& image) {
        // The fixture has already installed the regular program, so that service is removed before
        // another program is registered in its place.
        ASSERT_EQ(simsys::run_cardsvc("remove"), 0);
        ASSERT_EQ(testsupport::run_program({image, "install"}, ""), 0);
        ASSERT_TRUE(start_service()) << service_output();
    }
    // Whether the log holds the service control object's record of a failed start-up.
    bool start_failure_logged(int code) const {
        // The code follows "fail" without a blank, so -200 reads "Service init fail-200".
        // Comparing all four lines ties the message to the object and the section that logged it.
        std::string record = "File Name:\tSERVICE_CTRL_OBJ\r\nSection:\tinit_service_ctrl\r\n"
                             "Call:\t\tservice_init\r\nMessage:\tService init fail" +
                             std::to_string(code) + "\r\n";
        return log().find(record) != std::string::npos;
    }
    bool printed(const std::string& line) const {
        return service_output().find(line) != std::string::npos;
    }
};

// Without its driver object the service still serves clients, who learn the start error
// from the service-state reply: the low byte of -200.
TEST_F(StartFailure, WithoutTheDriverObjectClientsAreToldTheStartError) {
    install(CARDSVC_NO_DRIVER_OBJ_PATH);
    ASSERT_TRUE(testsupport::wait_until([&] { return printed("Service init fail-200\n"); }, 10000))
        << service_output();
    // The console line and the log record are separate outputs, so seeing the first does not mean
    // that the second is already in the file.
    EXPECT_TRUE(testsupport::wait_until([&] { return start_failure_logged(-200); }, 2000)) << log();
    // A failed start-up does not stop the service, since it has to stay up to tell clients what
    // went wrong.
    EXPECT_EQ(state(), static_cast<DWORD>(SERVICE_RUNNING));

    cardclient::Client c;
    ASSERT_EQ(c.open(simsys::patient_client()), 0) << service_output();
    std::optional<cardclient::Packet> r =
        c.request(IPC_TYPE_INFORMATION, IPC_CMD_GET_SERVICE_STATE, {}, 1000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.result, 0);
    EXPECT_EQ(r->header.error_code, 0);
    // One byte has to carry -200: 256 - 200 = 56, which is 0x38.
    EXPECT_EQ(r->payload, std::vector<uint8_t>{0x38});
    r = c.request(IPC_TYPE_INFORMATION, IPC_CMD_GET_DRIVER_VERSION, {}, 1000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.result, 0);
    // Here the request itself counts as handled, with a result of 0, and the failure is told in
    // error_code alone.
    EXPECT_EQ(r->header.error_code, 0x34);
    r = c.request(IPC_TYPE_INFORMATION, IPC_CMD_GET_PC_CARD_AMOUNT, {}, 1000);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->payload.size(), 4u);
    // The number of cards comes as four bytes, lowest first. It is answered normally and is 0.
    EXPECT_EQ(get_u32_le(r->payload.data()), 0u);
    c.close();

    Outcome o = cardctl({"status"});
    EXPECT_EQ(o.code, 4) << o.out << o.err;
    EXPECT_NE(o.out.find("started         no, failed with -200 (it could not make its driver "
                         "object)\n"),
              std::string::npos)
        << o.out;
    EXPECT_NE(o.err.find("the service runs but its start-up failed with -200"), std::string::npos)
        << o.err;
    o = cardctl({"--json", "status"});
    EXPECT_EQ(o.code, 4) << o.err;
    json j = json::parse(o.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << o.out;
    EXPECT_EQ(j["started"], false);
    // cardctl gives the full -200 again, not the byte that came over the pipe.
    EXPECT_EQ(j["start_error"], -200);
    EXPECT_EQ(j["cards"], 0);
}

// Without its IPC object nothing can answer a client: the console line and the log say why,
// and cardctl that the service runs but does not answer.
TEST_F(StartFailure, WithoutTheIpcObjectOnlyTheConsoleAndTheLogTellTheStartError) {
    install(CARDSVC_NO_IPC_OBJ_PATH);
    ASSERT_TRUE(testsupport::wait_until([&] { return printed("Service init fail-201\n"); }, 10000))
        << service_output();
    EXPECT_TRUE(testsupport::wait_until([&] { return start_failure_logged(-201); }, 2000)) << log();
    EXPECT_EQ(state(), static_cast<DWORD>(SERVICE_RUNNING));

    Outcome o = cardctl({"status"});
    // The code is 3, as for a stopped service, because a client gets no answer either way. Only
    // the text and the JSON fields tell that the service does run.
    EXPECT_EQ(o.code, 3) << o.out << o.err;
    EXPECT_NE(o.out.find("service         running\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("answers         no (it has no pipe for clients)\n"), std::string::npos)
        << o.out;
    EXPECT_NE(o.err.find("the service runs but does not answer"), std::string::npos) << o.err;
    o = cardctl({"--json", "status"});
    EXPECT_EQ(o.code, 3) << o.err;
    json j = json::parse(o.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << o.out;
    EXPECT_EQ(j["service"], "running");
    EXPECT_EQ(j["answers"], false);

    // The service still stops when told.
    control(SERVICE_CONTROL_STOP);
    // Stopping goes through the service control and not through the pipe, so it has to work
    // without the IPC object.
    EXPECT_TRUE(reaches(SERVICE_STOPPED));
}

TEST_F(Cardctl, EveryVerbHasHelp) {
    const std::vector<std::vector<std::string>> verbs = {
        {"cards"},          {"status"},
        {"dio", "get"},     {"dio", "set"},
        {"dio", "watch"},   {"can", "dump"},
        {"can", "send"},    {"can", "series"},
        {"can", "bitrate"}, {"can", "termination"},
        {"com", "get"},     {"com", "set"},
        {"com", "rename"},  {"firmware", "update"}};
    // Copies each entry, because --help is appended to it and the list is const.
    for (std::vector<std::string> v : verbs) {
        std::string usage = "usage: cardctl";
        v.push_back("--help");
        SCOPED_TRACE(testing::PrintToString(v));
        Outcome r = cardctl(v);
        EXPECT_EQ(r.code, 0);
        // Searching backwards from position 0 can match only at the start, so the help has to
        // begin with the usage line.
        EXPECT_EQ(r.out.rfind(usage, 0), 0u) << r.out;
        EXPECT_NE(r.out.find(v[0]), std::string::npos);
    }
    Outcome r = cardctl({"--help"});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("Exit codes"), std::string::npos);
}

// Every field of the text form has its twin in --json: a channel's COM number, its banks
// with their lines, its CAN controllers. Read from the text, compared with the JSON.
TEST_F(Cardctl, CardsJsonCarriesEveryFieldOfTheText) {
    serve();
    std::string text = ok({"cards"});
    json cards = ok_json({"cards"});
    ASSERT_EQ(cards.size(), 1u);
    const json& card = cards[0];
    std::smatch m;
    std::istringstream lines(text);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    // The groups are the card number, its description, the two id bytes and the channel count,
    // which the lines below compare one by one.
    ASSERT_TRUE(std::regex_match(
        line, m,
        std::regex(R"(card (\d+)  (.*)  \(id ([0-9a-f]{2}):([0-9a-f]{2}), (\d+) channels\))")))
        << line;
    EXPECT_EQ(card["card"], std::stoi(m[1]));
    EXPECT_EQ(card["info"], m[2].str());
    // The text prints the id bytes in hex without a prefix, hence base 16; the JSON holds plain
    // numbers.
    EXPECT_EQ(card["id0"], std::stoi(m[3], nullptr, 16));
    EXPECT_EQ(card["id1"], std::stoi(m[4], nullptr, 16));
    EXPECT_EQ(card["channel_count"], std::stoi(m[5]));
    // DI1-DI8 or DI1,DI3 into numbers.
    auto numbers = [](const std::string& list) {
        std::vector<int> out;
        std::smatch r;
        // A range is written out in full: DI1-DI8 becomes 1 to 8. Anything else is taken as a list
        // with commas, where a single name is a list of one.
        if (std::regex_match(list, r, std::regex(R"([A-Z]+(\d+)-[A-Z]+(\d+))"))) {
            for (int n = std::stoi(r[1]); n <= std::stoi(r[2]); ++n)
                out.push_back(n);
            return out;
        }
        std::istringstream items(list);
        // Skips the letters in front, so DI3 gives 3.
        for (std::string item; std::getline(items, item, ',');)
            out.push_back(std::stoi(item.substr(item.find_first_of("0123456789"))));
        return out;
    };
    size_t index = 0;
    for (; std::getline(lines, line); ++index) {
        SCOPED_TRACE(line);
        ASSERT_LT(index, card["channels"].size());
        const json& ch = card["channels"][index];
        ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(  (\d+)/(\d+) +(\w+) +(.*))")));
        EXPECT_EQ(std::stoi(m[1]), card["card"].get<int>());
        EXPECT_EQ(ch["channel"], std::stoi(m[2]));
        EXPECT_EQ(ch["type"], m[3].str());
        std::string detail = m[4];
        std::smatch d;
        // The COM number counts only at the start of the detail text. Without one the JSON must
        // not have the field at all, so a channel that gained it in one form only would fail.
        if (std::regex_search(detail, d, std::regex(R"(^COM(\d+))")))
            EXPECT_EQ(ch.value("com", -1), std::stoi(d[1]));
        else
            EXPECT_FALSE(ch.contains("com"));
        size_t banks = 0, devices = 0;
        // Named and not written inside the loop, because the iterator keeps a pointer to the
        // expression and needs it alive until the last match.
        std::regex bank(R"(bank (\d+) (\w+): ([A-Z0-9,-]+))");
        for (std::sregex_iterator it(detail.begin(), detail.end(), bank), end; it != end;
             ++it, ++banks) {
            ASSERT_LT(banks, ch["banks"].size());
            const json& b = ch["banks"][banks];
            EXPECT_EQ(b["bank"], std::stoi((*it)[1]));
            EXPECT_EQ(b["type"], (*it)[2].str());
            EXPECT_EQ(b["lines"].get<std::vector<int>>(), numbers((*it)[3]));
        }
        // The loop shows that every bank in the text is in the JSON; equal counts show that the
        // JSON has none beyond those.
        EXPECT_EQ(banks, ch.contains("banks") ? ch["banks"].size() : 0u);
        std::regex slot(R"(slot (\d+): (CAN(\d+)|-) (\S+))");
        for (std::sregex_iterator it(detail.begin(), detail.end(), slot), end; it != end;
             ++it, ++devices) {
            ASSERT_LT(devices, ch["devices"].size());
            const json& dev = ch["devices"][devices];
            EXPECT_EQ(dev["slot"], std::stoi((*it)[1]));
            // A slot whose controller has no CAN number prints "-", which leaves the third group
            // unmatched, and the JSON then holds 0.
            EXPECT_EQ(dev["can"], (*it)[3].matched ? std::stoi((*it)[3]) : 0);
            EXPECT_EQ(dev["name"], (*it)[4].str());
        }
        EXPECT_EQ(devices, ch.contains("devices") ? ch["devices"].size() : 0u);
    }
    // The text has as many channel lines as the JSON has channels, so neither form leaves one out.
    EXPECT_EQ(index, card["channels"].size());
}

// Each verb with a good and a bad command line, with no service and with the service
// unable to reach its driver: the exit code, the stream that speaks and what it says.
TEST_F(Cardctl, EveryVerbTellsEachWayItEnds) {
    std::string log = root_ + "/frames.log";
    std::ofstream(log) << "(1700000000.000000) CAN1 123#01\n";
    std::string fw = root_ + "/fw.bin";
    // 128 bytes in front and one page of 256, which is why the firmware row expects "256 bytes
    // programmed".
    std::ofstream(fw, std::ios::binary) << std::string(128 + 256, 'F');
    struct Cell {
        int code;
        bool on_out; // what it says is on standard output (else standard error)
        std::string says;
    };
    // One verb with a good and a bad command line and the four ends it can have. Only the good
    // line is tried without the service and without the driver; the bad one runs while everything
    // works.
    struct Row {
        std::vector<std::string> good, bad;
        Cell good_cell, bad_cell, driver_gone;
        // The usual answer without a service, which a row may replace: status prints its report on
        // standard output even then.
        Cell service_gone{3, false, "the service is stopped on the machine root"};
    };
    const Cell no_driver{4, false, "cannot reach the card's driver"};
    // Verbs that fail on opening the driver's control device end with this message, and the others
    // that need the driver with the one above. Both use exit code 4.
    const Cell cannot_open{4, false, "the driver's control device cannot be opened (-4)"};
    // The order of the rows matters. COM3 becomes COM9 and then COM3 again; with the driver gone
    // the first rename fails, so the way back finds no COM9 and ends with 6 instead of 4. Listing
    // the cards and renaming a port to its own number still succeed then.
    const Row rows[] = {
        {{"cards"},
         {"cards", "x"},
         {0, true, "1/1   uart    COM3"},
         {2, false, "not expected: x"},
         {0, true, "1/1   uart    COM3"}},
        {{"status"},
         {"status", "--frob"},
         {0, true, "driver version  "},
         {2, false, "--frob"},
         {4, false, "cannot reach the card's driver"},
         {3, true, "service         stopped\n"}},
        {{"dio", "get", "DO1"},
         {"dio", "get"},
         {0, true, "DO1 0\n"},
         {2, false, "LINE is required"},
         cannot_open},
        {{"dio", "set", "DO1", "1"},
         {"dio", "set", "DO1", "on"},
         {0, true, ""},
         {2, false, "a line's value must be a decimal number"},
         cannot_open},
        {{"dio", "watch", "DI1", "-T", "300"},
         {"dio", "watch", "1/5/0"},
         {0, false, "watching 1 lines"},
         {2, false, "not banks"},
         cannot_open},
        {{"can", "dump", "CAN2", "-T", "300"},
         {"can", "dump", "-t", "q"},
         {0, false, "listening on CAN2"},
         {2, false, "-t is a, A, d or z"},
         cannot_open},
        {{"can", "send", "CAN1", "123#01"},
         {"can", "send", "CAN1", "123"},
         {0, true, ""},
         {2, false, "no #"},
         cannot_open},
        {{"can", "series", "CAN1", "123#01"},
         {"can", "series", "CAN1", "123#R"},
         {0, true, "frame 1 of 1 sent"},
         {2, false, "a series sends data frames"},
         cannot_open},
        {{"can", "replay", log, "--no-wait"},
         {"can", "replay", root_ + "/none.log"},
         {0, true, ""},
         {7, false, "cannot read"},
         cannot_open},
        {{"can", "bitrate", "CAN1"},
         {"can", "bitrate", "CAN1", "7k"},
         {0, true, "CAN1 "},
         {2, false, "no bit rate 7000"},
         no_driver},
        {{"can", "termination", "CAN1"},
         {"can", "termination", "CAN1", "maybe"},
         {0, true, "CAN1 termination "},
         {2, false, "on or off"},
         no_driver},
        {{"com", "get", "COM3"},
         {"com", "get", "LPT1"},
         {0, true, "COM3 "},
         {2, false, "a COM port"},
         no_driver},
        {{"com", "set", "COM3", "--baud", "9600"},
         {"com", "set", "COM3"},
         {0, true, ""},
         {2, false, "needs what to change"},
         no_driver},
        {{"com", "rename", "COM3", "COM3"},
         {"com", "rename", "COM3"},
         {0, true, ""},
         {2, false, "COMm is required"},
         {0, true, ""}},
        // To another number and back, so that the rows after them find COM3 again.
        {{"com", "rename", "COM3", "COM9"},
         {"com", "rename", "COM3", "COM128"},
         {0, true, ""},
         {2, false, "a COM port"},
         no_driver},
        {{"com", "rename", "COM9", "COM3"},
         {"com", "rename", "LPT9", "COM3"},
         {0, true, ""},
         {2, false, "a COM port"},
         {6, false, "no port of the cards is COM9"}},
        {{"firmware", "update", fw},
         {"firmware", "update", fw, "--card", "0"},
         {0, true, "card 1: 256 bytes programmed"},
         {2, false, "--card must be"},
         cannot_open},
    };
    auto check = [&](const std::vector<std::string>& args, const Cell& cell) {
        SCOPED_TRACE(testing::PrintToString(args));
        Outcome r = cardctl(args);
        EXPECT_EQ(r.code, cell.code) << r.out << r.err;
        const std::string& said = cell.on_out ? r.out : r.err;
        // An empty text is found in any output, so rows that expect "" check the exit code alone.
        EXPECT_NE(said.find(cell.says), std::string::npos) << r.out << "|" << r.err;
        // Failures told on standard error have to name the program that speaks.
        if (cell.code != 0 && !cell.on_out) {
            EXPECT_NE(r.err.find("cardctl: "), std::string::npos) << r.err;
        }
    };
    // Runs before serve(), while the service is installed but stopped.
    for (const Row& row : rows)
        check(row.good, row.service_gone);
    serve();
    for (const Row& row : rows) {
        check(row.good, row.good_cell);
        check(row.bad, row.bad_cell);
    }
    // The service goes on running without its driver for the last round, as in the status test
    // above.
    ASSERT_EQ(ctl_->stop(), "");
    for (const Row& row : rows)
        check(row.good, row.driver_gone);
}

// A dump's log sent again reproduces its frames: a standard, an extended and an empty
// frame logged on CAN2, replayed from CAN2 and dumped on CAN1 as they were logged.
TEST_F(Cardctl, ReplayOfALogReproducesItsFrames) {
    serve();
    Spawned logged = spawn_cardctl({"can", "dump", "CAN2", "-L", "-n", "3"});
    wait_ready(logged, "listening on CAN2");
    for (const char* frame : {"123#DEADBEEF", "1ABCDEF0#0102030405060708", "456#"})
        ok({"can", "send", "CAN1", frame});
    Outcome r = finish(logged);
    ASSERT_EQ(r.code, 0) << r.err;
    std::istringstream lines(r.out);
    std::vector<std::string> frames;
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        // The stamp has ten digits of seconds and six of fractions; the group keeps only the
        // frame, which is what the replay has to reproduce.
        ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(\(\d{10}\.\d{6}\) CAN2 (\S+))")))
            << line;
        frames.push_back(m[1]);
    }
    EXPECT_EQ(frames,
              (std::vector<std::string>{"123#DEADBEEF", "1ABCDEF0#0102030405060708", "456#"}));
    std::string log = root_ + "/dump.log";
    // The dump's output is used as the log file without any change, so this also checks that the
    // one format is valid input for the other.
    std::ofstream(log) << r.out;
    Spawned replayed = spawn_cardctl({"can", "dump", "CAN1", "-L", "-n", "3"});
    wait_ready(replayed, "listening on CAN1");
    // The log names CAN2, so the frames go out from there and the dump on CAN1 hears them.
    ok({"can", "replay", log});
    r = finish(replayed);
    ASSERT_EQ(r.code, 0) << r.err;
    std::string expected;
    for (const std::string& f : frames)
        expected += " CAN1 " + f + "\n";
    std::string got;
    std::istringstream again(r.out);
    // Drops everything up to the closing bracket, because the time of the replay differs from the
    // time in the log.
    for (std::string line; std::getline(again, line);)
        got += line.substr(line.find(')') + 1) + "\n";
    EXPECT_EQ(got, expected);
    // The time stamp forms: z starts from the first frame, d from the frame before.
    Spawned stamped = spawn_cardctl({"can", "dump", "CAN1", "-t", "z", "-n", "2"});
    wait_ready(stamped, "listening on CAN1");
    ok({"can", "replay", log, "--no-wait"});
    r = finish(stamped);
    // Counted from the first frame, that frame's own stamp is zero. The dump ends after two of the
    // three frames, and only its first line is compared, as the later stamp depends on timing.
    EXPECT_TRUE(r.out.starts_with("(000.000000)   CAN1  123   [4]  DE AD BE EF\n")) << r.out;
}

} // namespace
