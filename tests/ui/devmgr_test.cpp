// The Device Manager stand-in on devices of the test's own, whose page provider is the
// fixture library: providers found as Windows finds them, the printed pages and a script.
#include "platform/win32.h"
#include "support.h"

#include "tools/devmgr/devmgr.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

namespace {

// The same text serves as the device's ClassGUID value and as the key name under Control\Class, so
// the device and its class key refer to each other.
const char16_t kClass[] = u"{5f1d3a10-0000-4000-8000-0000000000a1}";

// Creates the key when it is missing and then writes one REG_SZ value. The ASSERT returns from
// this helper alone: a key that cannot be created marks the test as failed, but the caller goes on
// with its next statement.
void set_string(const std::u16string& path, const char16_t* name, const std::u16string& value) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // A REG_SZ size is in bytes and counts the terminating null: "UiFixture" has 9 characters, so
    // 20 bytes are written.
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   DWORD((value.size() + 1) * sizeof(char16_t)));
    RegCloseKey(key);
}

// A device ROOT\UIFIXTURE\<instance> whose driver key is <driver> of the fixture class.
void add_device(const std::u16string& instance, const std::u16string& driver,
                const std::u16string& description) {
    // A device is two keys, the one under Enum and its driver key under Control\Class. No
    // EnumPropPages32 is written to either, so a device made here has no page provider of its own
    // until the test adds one.
    std::u16string enum_key = u"SYSTEM\\CurrentControlSet\\Enum\\ROOT\\UIFIXTURE\\" + instance;
    set_string(enum_key, u"DeviceDesc", description);
    set_string(enum_key, u"ClassGUID", kClass);
    set_string(enum_key, u"Class", u"UiFixture");
    // The value is the driver key's path below Control\Class, and so must name the key that the
    // last call creates.
    set_string(enum_key, u"Driver", std::u16string(kClass) + u"\\" + driver);
    set_string(u"SYSTEM\\CurrentControlSet\\Control\\Class\\" + std::u16string(kClass) + u"\\" +
                   driver,
               u"DriverDesc", description);
}

class DeviceManager : public testsupport::FreshRoot {
  protected:
    void SetUp() override {
        // The base comes first, so that the fresh root is in place before the keys below are
        // written.
        FreshRoot::SetUp();
        // The fixture library is looked up in this folder. The language setting is removed so that
        // a value inherited from the caller's environment does not reach the tests.
        setenv("WINSIM_LIBRARY_PATH", UI_FIXTURE_DIR, 1);
        unsetenv("WINSIM_UI_LANGUAGE");
        add_device(u"0000", u"0000", u"Fixture device");
        // The provider, written as library,function, goes to driver key 0000 alone. Devices that a
        // test adds later start without one, which the class key test relies on.
        set_string(u"SYSTEM\\CurrentControlSet\\Control\\Class\\" + std::u16string(kClass) +
                       u"\\0000",
                   u"EnumPropPages32", u"uifixture64.dll,FixturePropSheet");
    }
    static bool has(const std::string& text, const std::string& part) {
        return text.find(part) != std::string::npos;
    }
};

TEST_F(DeviceManager, ListsTheDevicesOfTheMachineRoot) {
    // With the device from SetUp there are now two. Each line is looked for separately, so the
    // order of the list is not checked.
    add_device(u"0001", u"0001", u"Second fixture");
    std::ostringstream out;
    EXPECT_EQ(devmgr::list(out), 0);
    EXPECT_TRUE(has(out.str(), "ROOT\\UIFIXTURE\\0000  absent   \"Fixture device\"")) << out.str();
    EXPECT_TRUE(has(out.str(), "ROOT\\UIFIXTURE\\0001  absent   \"Second fixture\"")) << out.str();
}

TEST_F(DeviceManager, ShowPrintsEveryPageWithItsControls) {
    std::ostringstream out;
    // An ASSERT, because the comparisons below would only repeat the failure for each part if the
    // sheet was not shown.
    ASSERT_EQ(devmgr::show("ROOT\\UIFIXTURE\\0000", out), 0) << out.str();
    const std::string text = out.str();
    // Each part is searched for from the start of the text, so the order of the parts is not
    // checked. A part that contains a line break does require its two lines to be adjacent.
    for (const char* part : {
             "Device ROOT\\UIFIXTURE\\0000 \"Fixture device\"",
             "Debug output: fixture attached\nProvider uifixture64.dll,FixturePropSheet: TRUE, 2 "
             "page(s)",
             "Page 1 \"Settings\"",
             "  3000 text \"Level 0\"",
             "  3001 drop-down list selected 1",
             "      > 1 \"19200\"",
             "  3002 trackbar 1..4 at 1 ticks 2",
             "  3003 check box \"&Enable\" [ ]  (Button)",
             "  3004 push button \"&Ask\"",
             "Page 2 \"Options\"",
             "  3100 list view selected -1 columns \"Direction\"(80)",
             "        0 \"Input\"",
         })
        EXPECT_TRUE(has(text, part)) << part << "\n" << text;
}

TEST_F(DeviceManager, TheClassKeyProvidesWhenTheDriverKeyHasNoProvider) {
    add_device(u"0002", u"0002", u"Class pages");
    // From here on the class key offers the pages to every device of the class, so device 0003
    // below has this provider besides its own.
    set_string(u"SYSTEM\\CurrentControlSet\\Control\\Class\\" + std::u16string(kClass),
               u"EnumPropPages32", u"uifixture64.dll,FixturePropSheet");
    std::ostringstream out;
    ASSERT_EQ(devmgr::show("ROOT\\UIFIXTURE\\0002", out), 0) << out.str();
    EXPECT_TRUE(has(out.str(), "Page 2 \"Options\"")) << out.str();

    // Device 0003 names a library that does not exist. Error 0x7E is 126, ERROR_MOD_NOT_FOUND; it
    // is printed as the provider's result, while show still returns 0.
    add_device(u"0003", u"0003", u"Missing library");
    set_string(u"SYSTEM\\CurrentControlSet\\Control\\Class\\" + std::u16string(kClass) + u"\\0003",
               u"EnumPropPages32", u"nosuchpages.dll,Pages");
    std::ostringstream missing;
    EXPECT_EQ(devmgr::show("ROOT\\UIFIXTURE\\0003", missing), 0) << "the class key's pages remain";
    EXPECT_TRUE(
        has(missing.str(),
            "Provider nosuchpages.dll,Pages: cannot load nosuchpages.dll (error 0x0000007E)"))
        << missing.str();
    // Instance 0009 was never added: an unknown device gives 2, unlike a provider that fails to
    // load.
    std::ostringstream none;
    EXPECT_EQ(devmgr::show("ROOT\\UIFIXTURE\\0009", none), 2);
    EXPECT_TRUE(has(none.str(), "no device ROOT\\UIFIXTURE\\0009")) << none.str();
}

TEST_F(DeviceManager, RunPerformsTheStepsAndPrintsWhatFollows) {
    std::ostringstream out;
    // The script goes on after a failed step: the first apply fails, yet the later steps are
    // performed and the result stays 1. The item is chosen by the start of its text, "115" for
    // "115200". The answer to the message box is given before the click that opens it. Clicking
    // 3101 opens a dialog, which the next two steps address, and once it has ended the last apply
    // and ok reach the sheet again.
    int rc = devmgr::run("ROOT\\UIFIXTURE\\0000",
                         {"# a person's visit", "apply", "select 3001 \"115\"", "trackbar 3002 3",
                          "answer no", "click 3004", "page 2", "click 3101", "check 3200 on",
                          "click 1", "apply", "ok"},
                         out);
    const std::string text = out.str();
    EXPECT_EQ(rc, 1) << "the first Apply fails: nothing changed yet\n" << text;
    // Parts that begin with "> " tie a step to the output directly after it, so a right line
    // printed after the wrong step does not pass.
    for (const char* part : {
             "> apply\nfailed: Apply is disabled or a page refused",
             "> select 3001 \"115\"\nSheet: [1 Settings] | 2 Options; Apply enabled",
             "      > 2 \"115200\"",
             "  3000 text \"Level 3\"",
             "Message box \"Fixture\" (Yes/No, information icon): \"Proceed with the change?\" -> "
             "No",
             "> click 3101\nDialog \"More\"",
             "> check 3200 on\nDialog \"More\"\n  3200 check box \"&Fast\" [x]",
             "> click 1\nDialog ended",
             "> ok\nSheet closed",
         })
        EXPECT_TRUE(has(text, part)) << part << "\n" << text;
}

// The script is checked whole before its first step runs: a script with a wrong step does
// nothing at all, and says which lines are wrong.
TEST_F(DeviceManager, AScriptWithAWrongStepRunsNoStep) {
    const struct {
        std::vector<std::string> script;
        std::vector<std::string> said;
    } cases[] = {
        {{"select 3001 0", "apply", "frobnicate 3"},
         {"devmgr: line 3: unknown step \"frobnicate\""}},
        {{"# a comment", "check 3200 maybe", "trackbar 3002", "ok now"},
         {"devmgr: line 2: expects on or off", "devmgr: line 3: expects a position",
          "devmgr: line 4: ok takes no argument"}},
        {{"click", "page two"},
         {"devmgr: line 1: expects a control id", "devmgr: line 2: expects a page number"}},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        EXPECT_EQ(devmgr::run("ROOT\\UIFIXTURE\\0000", c.script, out), 2);
        // The whole output is compared, not a part of it: in the first case the valid select and
        // apply before the wrong step must leave no trace.
        std::string expected;
        for (const std::string& line : c.said)
            expected += line + "\n";
        EXPECT_EQ(out.str(), expected) << "no sheet was opened and no step ran";
    }
}

TEST_F(DeviceManager, AnEmptyIdNamesNoDevice) {
    std::ostringstream shown, ran;
    // Both entry points refuse the empty id with the same words. The script given to run is valid,
    // so the 2 comes from the id and not from a script check.
    EXPECT_EQ(devmgr::show("", shown), 2);
    EXPECT_EQ(shown.str(), "devmgr: an empty instance id names no device\n");
    EXPECT_EQ(devmgr::run("", {"ok"}, ran), 2);
    EXPECT_EQ(ran.str(), "devmgr: an empty instance id names no device\n");
}

// The program a person runs: it finds the page library beside itself in bin/, and reads
// the script from its standard input.
TEST_F(DeviceManager, TheProgramShowsAndRunsAtATerminal) {
    // The program started below inherits this environment, so without the variable it has to find
    // the library in its own folder.
    unsetenv("WINSIM_LIBRARY_PATH");
    // Runs a shell command and returns its standard output followed by "exit N", so one string
    // carries both results. N is -1 when the command did not exit normally, and the string is
    // empty when it could not be started. Standard error is not captured unless the command
    // redirects it.
    auto output_of = [](const std::string& command) {
        std::string out;
        FILE* p = popen(command.c_str(), "r");
        if (!p)
            return out;
        char buffer[4096];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;)
            out.append(buffer, n);
        int status = pclose(p);
        return out + "exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    };
    const std::string program = std::string(UI_FIXTURE_DIR) + "/devmgr";
    std::string listed = output_of(program + " list");
    EXPECT_TRUE(has(listed, "ROOT\\UIFIXTURE\\0000  absent   \"Fixture device\"\nexit 0"))
        << listed;
    // The single quotes keep the shell from taking the backslashes of the id as escapes.
    std::string shown = output_of(program + " show 'ROOT\\UIFIXTURE\\0000'");
    EXPECT_TRUE(has(shown, "Page 2 \"Options\"")) << shown;
    EXPECT_TRUE(has(shown, "exit 0")) << shown;
    // The shell's printf turns each \n into a line break, so two steps arrive through the pipe,
    // and "-" selects standard input. The status is that of the last command of the pipe, which is
    // devmgr.
    std::string ran = output_of("printf 'select 3001 0\\napply\\n' | " + program +
                                " run 'ROOT\\UIFIXTURE\\0000' -");
    EXPECT_TRUE(has(ran, "> apply\nSheet: [1 Settings] | 2 Options; Apply disabled")) << ran;
    EXPECT_TRUE(has(ran, "exit 0")) << ran;
    // An unknown verb ends with 2. The next check merges standard error into the output to find
    // the usage text.
    EXPECT_TRUE(has(output_of(program + " frob 2>/dev/null"), "exit 2"));
    EXPECT_TRUE(has(output_of(program + " frob 2>&1"), "usage: devmgr list"));
    std::string help = output_of(program + " --help 2>/dev/null");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // help has to come on standard output, since standard error is discarded here.
    EXPECT_EQ(help.rfind("usage: devmgr list\n", 0), 0u) << help;
    EXPECT_TRUE(has(help, "devmgr --help\n")) << help;
    EXPECT_TRUE(has(help, "exit 0")) << help;
}

} // namespace
