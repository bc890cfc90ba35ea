// cardctl run as a user runs it, against the installed service on the virtual card: what
// it prints, what it changes on the card, and how it fails.
#include "../simsys/service_fixture.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <optional>

namespace {

using nlohmann::json;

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

class Cardctl : public simsys::ServiceTest {
  protected:
    void SetUp() override {
        ServiceTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        start();
        ASSERT_FALSE(HasFatalFailure());
    }
    void TearDown() override {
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
        int n = ++runs_;
        s.out_path = root_ + "/cardctl-" + std::to_string(n) + ".out";
        s.err_path = root_ + "/cardctl-" + std::to_string(n) + ".err";
        s.pid = fork();
        if (s.pid == 0) {
            int out = ::open(s.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = ::open(s.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(err, 2);
            std::vector<std::string> all{CARDCTL_PATH};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (std::string& a : all)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        background_.push_back(s.pid);
        return s;
    }
    Outcome finish(const Spawned& s, int deadline_ms = 60000) {
        Outcome r;
        r.code = testsupport::wait_child(s.pid, deadline_ms);
        for (pid_t& pid : background_)
            if (pid == s.pid)
                pid = -1;
        r.out = read_file(s.out_path);
        r.err = read_file(s.err_path);
        return r;
    }
    Outcome cardctl(const std::vector<std::string>& args) { return finish(spawn_cardctl(args)); }
    // A run that must succeed; its standard output.
    std::string ok(const std::vector<std::string>& args) {
        Outcome r = cardctl(args);
        EXPECT_EQ(r.code, 0) << testing::PrintToString(args) << "\n" << r.out << r.err;
        return r.out;
    }
    json ok_json(std::vector<std::string> args) {
        args.insert(args.begin(), "--json");
        std::string out = ok(args);
        json j = json::parse(out, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << out;
        return j;
    }
    // Waits until a background cardctl says on its error stream that it is ready.
    void wait_ready(const Spawned& s, const std::string& word) {
        ASSERT_TRUE(testsupport::wait_until(
            [&] { return read_file(s.err_path).find(word) != std::string::npos; }, 30000))
            << read_file(s.err_path);
    }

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
constexpr int kDoStart = 8;

TEST_F(Cardctl, WithoutARunningServiceItSaysSoAndWhere) {
    for (const char* verb : {"cards", "status"}) {
        SCOPED_TRACE(verb);
        Outcome r = cardctl({verb});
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
    const Case cases[] = {
        {{"dio", "set", "DO2", "1"}, 0x02, "DO2 1\n"},
        {{"dio", "set", "1/5/1", "0xF0"}, 0xF0, "DO2 0\n"},
        {{"dio", "set", "do2", "1"}, 0xF2, "DO2 1\n"},
        {{"dio", "set", "DO5", "0"}, 0xE2, "DO2 1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.set));
        ok(c.set);
        EXPECT_EQ((card_word(kDioBase + 44) >> kDoStart) & 0xFF, c.outputs);
        EXPECT_EQ(ok({"dio", "get", "DO2"}), c.line);
    }
    json j = ok_json({"dio", "get", "DO2", "1/5/1"});
    EXPECT_EQ(j["DO2"], 1);
    EXPECT_EQ(j["1/5/1"], 0xE2);
}

TEST_F(Cardctl, WatchPrintsEachInputEdge) {
    serve();
    Spawned watch = spawn_cardctl({"--json", "dio", "watch", "DI3", "-n", "2"});
    wait_ready(watch, "watching 1 lines");
    ASSERT_EQ(ctl_->set_inputs(1, 5, 1u << 2, 1u << 2), "");
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return read_file(watch.out_path).find("DI3") != std::string::npos; }, 10000));
    // A line that is not watched stays quiet.
    ASSERT_EQ(ctl_->set_inputs(1, 5, 1u << 4, 1u << 4), "");
    ASSERT_EQ(ctl_->set_inputs(1, 5, 0, 1u << 2), "");
    Outcome r = finish(watch);
    EXPECT_EQ(r.code, 0) << r.err;
    std::istringstream lines(r.out);
    int edges = 0;
    for (std::string line; std::getline(lines, line); ++edges) {
        json j = json::parse(line, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << line;
        EXPECT_EQ(j["line"], "DI3");
        EXPECT_GT(j["time"].get<double>(), 1e9);
    }
    EXPECT_EQ(edges, 2);
}

TEST_F(Cardctl, FramesGoFromOneControllerToTheOther) {
    serve();
    ok({"can", "bitrate", "1", "500k"});
    ok({"can", "bitrate", "CAN2", "500000"});
    EXPECT_EQ(ok_json({"can", "bitrate", "2"})["bitrate"], 500000);
    struct Case {
        std::string frame;
        std::string printed; // as the dump prints it after the time
    };
    const Case cases[] = {
        {"123#DEADBEEF", "1 6 1  CAN2  123  [4]  DE AD BE EF"},
        {"1ABCDEF0#01.02.03.04.05.06.07.08", "1 6 1  CAN2  1ABCDEF0  [8]  01 02 03 04 05 06 07 08"},
        {"7FF#42", "1 6 1  CAN2  7FF  [1]  42"},
    };
    Spawned dump = spawn_cardctl({"can", "dump", "CAN2", "-n", "3"});
    wait_ready(dump, "listening on 1 controllers");
    for (const Case& c : cases)
        ok({"can", "send", "1", c.frame});
    Outcome r = finish(dump);
    EXPECT_EQ(r.code, 0) << r.err;
    for (const Case& c : cases)
        EXPECT_NE(r.out.find(c.printed), std::string::npos) << c.printed << "\n" << r.out;

    // The filter lets only matching identifiers through.
    Spawned filtered = spawn_cardctl({"--json", "can", "dump", "--filter", "120:7F0", "-n", "1"});
    wait_ready(filtered, "listening on 2 controllers");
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

TEST_F(Cardctl, SeriesReportsEveryFrameAndTheBusHearsThem) {
    serve();
    ASSERT_EQ(ctl_->bus_attach(0, 100000, true), "");
    std::string out =
        ok({"can", "series", "CAN1", "321#AA.BB", "--count", "3", "--interval", "50"});
    for (const char* line : {"frame 1 of 3 sent", "frame 2 of 3 sent", "frame 3 of 3 sent"})
        EXPECT_NE(out.find(line), std::string::npos) << out;
    int heard = 0;
    sim::CanFrame f{};
    bool got = true;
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
    ASSERT_EQ(ctl_->termination(1, 6, 1, &on), "");
    EXPECT_TRUE(on);
    EXPECT_EQ(ok({"can", "termination", "2"}), "CAN2 termination on\n");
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
    EXPECT_EQ(line.rfind("COM3 rs485 115200 7E2 ", 0), 0u) << line;
    EXPECT_NE(line.find("rs485 termination on"), std::string::npos) << line;
    // Settings not named keep their values.
    ok({"com", "set", "3", "--baud", "9600"});
    json j = ok_json({"com", "get", "COM3"});
    EXPECT_EQ(j["baud"], 9600);
    EXPECT_EQ(j["data_bits"], 7);
    EXPECT_EQ(j["interface"], "rs485");

    ok({"com", "rename", "COM3", "COM9"});
    EXPECT_NE(ok({"cards"}).find("1/1   uart    COM9"), std::string::npos);
    // COM4 is another port's: the service takes the request and the number stays.
    Outcome r = cardctl({"com", "rename", "COM9", "COM4"});
    EXPECT_EQ(r.code, 8) << r.out << r.err;
    EXPECT_NE(r.err.find("still COM9"), std::string::npos) << r.err;
}

TEST_F(Cardctl, FirmwareUpdateProgramsTheFileWithProgress) {
    serve();
    std::vector<uint8_t> image(4096);
    for (size_t k = 0; k < image.size(); ++k)
        image[k] = static_cast<uint8_t>(k * 7 + 1);
    std::string path = root_ + "/fw.bin";
    {
        std::ofstream f(path, std::ios::binary);
        f << std::string(128, 'H');
        f.write(reinterpret_cast<const char*>(image.data()),
                static_cast<std::streamsize>(image.size()));
    }
    Outcome r = cardctl({"firmware", "update", path});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("[##############################] 100%"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "card 1: 4096 bytes programmed\n");
    std::vector<uint8_t> flash;
    ASSERT_EQ(ctl_->flash_read(1, 1, 0, 4096, &flash), "");
    EXPECT_EQ(flash, image);

    // An image one page larger than the card's 256 KiB flash is refused before anything
    // is erased, and the flash takes the next update.
    std::string big = root_ + "/big.bin";
    std::ofstream(big, std::ios::binary) << std::string(128 + 262144 + 256, 'B');
    r = cardctl({"firmware", "update", big});
    EXPECT_EQ(r.code, 4) << r.err;
    EXPECT_NE(r.err.find("262400 image bytes"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("larger than the card's flash, nothing was erased"), std::string::npos)
        << r.err;
    ASSERT_EQ(ctl_->flash_read(1, 1, 0, 4096, &flash), "");
    EXPECT_EQ(flash, image);
    r = cardctl({"firmware", "update", path});
    EXPECT_EQ(r.code, 0) << r.err;

    // A card the service does not have: the outcome packet says so.
    r = cardctl({"firmware", "update", path, "--card", "2"});
    EXPECT_EQ(r.code, 4) << r.err;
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
        {{"dio", "watch", "-n"}, 2, "-n needs a value"},
        {{"firmware", "update", "/nonexistent/fw.bin"}, 7, "cannot read /nonexistent/fw.bin"},
    };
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
    EXPECT_EQ(ok({"dio", "get", "DO8"}), "DO8 0\n");
    ok({"dio", "set", "DO07", "1"});
    EXPECT_EQ(ok({"dio", "get", "do007"}), "DO7 1\n");
    ok({"dio", "set", "1/5/1", "0xA5"});
    EXPECT_EQ(ok({"dio", "get", "1/5/1"}), "1/5/1 0x000000A5\n");
    ok({"dio", "set", "1/5/1", "90"});
    EXPECT_EQ(ok({"dio", "get", "1/5/1"}), "1/5/1 0x0000005A\n");
}

TEST_F(Cardctl, StatusWithTheDriverGoneSaysSoAndFails) {
    serve();
    ASSERT_EQ(ctl_->stop(), "");
    Outcome r = cardctl({"status"});
    EXPECT_EQ(r.code, 4) << r.out << r.err;
    EXPECT_NE(r.out.find("driver version  (unreachable: "), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("cannot reach the card's driver"), std::string::npos) << r.err;
    r = cardctl({"--json", "status"});
    EXPECT_EQ(r.code, 4) << r.err;
    json j = json::parse(r.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.out;
    EXPECT_EQ(j["driver_version"], "");
    EXPECT_TRUE(j.contains("driver_error")) << r.out;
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
    for (std::vector<std::string> v : verbs) {
        std::string usage = "usage: cardctl";
        v.push_back("--help");
        SCOPED_TRACE(testing::PrintToString(v));
        Outcome r = cardctl(v);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out.rfind(usage, 0), 0u) << r.out;
        EXPECT_NE(r.out.find(v[0]), std::string::npos);
    }
    Outcome r = cardctl({"--help"});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("Exit codes"), std::string::npos);
}

} // namespace
