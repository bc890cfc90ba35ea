// The resources of every language, compiled as the Windows build compiles them: the same
// string ids and dialogs with the same controls as English, the format specifiers of every
// text in the English order, one access key per text and none twice in a dialog, layouts
// whose controls stay apart and inside their dialog, right-to-left layouts for Arabic and
// Hebrew, and the English texts the pages show.
#include "support.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <tuple>
#include <vector>

namespace {

// The sources: the card descriptions' folder is <repository>/sim/cards.
const std::string kSource = std::string(CARDSIM_CARDS_DIR) + "/../..";

// Windows language ids in decimal. The file name and the key of the resulting map both come from
// this number, so a new language needs its id here as well as its .rc file, and the tests expect
// exactly one map entry per id.
const uint16_t kLanguages[] = {29,   1025, 1028, 1029, 1030, 1031, 1032, 1033, 1035, 1036,
                               1037, 1038, 1040, 1041, 1042, 1043, 1044, 1045, 1046, 1049,
                               1051, 1054, 1055, 2052, 2057, 2068, 2070, 3082, 3084, 4105};
constexpr uint16_t kEnglish = 1033;
constexpr uint32_t kLayoutRtl = 0x00400000;
// DS_SETFONT and DS_FIXEDSYS, which together form DS_SHELLFONT.
constexpr uint32_t kShellFont = 0x40 | 0x08;

// Position and size are in dialog units, measured from the dialog's top left corner, so they
// compare directly with the dialog's cx and cy.
struct Control {
    uint32_t id;
    uint32_t style;
    int x, y, cx, cy;
    std::u16string window_class; // "#128" style ordinals spelled as such
    std::u16string text;
};

// The controls keep the order of the template; the specifier test pairs translated and English
// controls by that position. Without a font in the template, font stays empty and point_size stays
// 0.
struct Dialog {
    uint32_t style, ex_style;
    int cx, cy;
    std::u16string title, font;
    uint16_t point_size;
    std::vector<Control> controls;
};

// Strings are keyed by their full id, not by the block that stores them, and empty ones are
// absent. Dialogs are keyed by their ordinal.
struct Language {
    std::map<uint32_t, std::u16string> strings;
    std::map<uint32_t, Dialog> dialogs;
};

// Encodes each UTF-16 unit by itself in one to three bytes: U+00E9 becomes C3 A9 and U+901A
// becomes E9 80 9A.
std::string utf8(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// A little-endian reader over one resource's bytes.
struct Reader {
    // Only a reference, so the vector must outlive the reader.
    const std::vector<uint8_t>& b;
    size_t at;
    // Once a read runs past the end this stays false, so a caller can read a whole structure and
    // check it once at the end.
    bool ok = true;

    // A read past the end gives 0 and does not move the position. The 0 also ends a string being
    // read by sz().
    uint16_t u16() {
        if (at + 2 > b.size()) {
            ok = false;
            return 0;
        }
        uint16_t v = static_cast<uint16_t>(b[at] | b[at + 1] << 8);
        at += 2;
        return v;
    }
    uint32_t u32() {
        // The low half is read in its own statement because the operands of | have no fixed order
        // of evaluation, and each read moves the position.
        uint32_t lo = u16();
        return lo | static_cast<uint32_t>(u16()) << 16;
    }
    int16_t s16() { return static_cast<int16_t>(u16()); }
    std::u16string sz() {
        std::u16string s;
        // Stops at the terminating zero, which is consumed but not stored, or at the end of the
        // data.
        for (char16_t c; ok && (c = u16()) != 0;)
            s += c;
        return s;
    }
    // A name or an ordinal (spelled "#n").
    std::u16string sz_or_ord() {
        // The first word decides the form: 0 is an empty name, 0xFFFF announces an ordinal in the
        // next word, and anything else is already the first character of a string. The words FFFF
        // 0080 give "#128".
        uint16_t first = u16();
        if (first == 0)
            return u"";
        if (first == 0xFFFF) {
            std::string n = "#" + std::to_string(u16());
            return std::u16string(n.begin(), n.end());
        }
        // Steps back so that sz() sees the first character again. A failed read returned 0 and
        // left above, so the position cannot drop below zero here.
        at -= 2;
        return sz();
    }
    // Rounds up to a multiple of four counted from the start of the vector: 13 becomes 16, and 16
    // stays. The vector must therefore begin at an aligned place of the original data.
    void align4() { at = (at + 3) & ~size_t{3}; }
};

// Reads a DIALOGEX template front to back. Names and texts vary in length, so every field has to
// be consumed in order, even the unused ones, or all that follows is read from the wrong offset.
Dialog parse_dialog(const std::vector<uint8_t>& data) {
    Reader r{data, 0};
    Dialog d{};
    EXPECT_EQ(r.u16(), 1) << "DIALOGEX version";
    EXPECT_EQ(r.u16(), 0xFFFF) << "DIALOGEX signature";
    r.u32(); // help id
    d.ex_style = r.u32();
    d.style = r.u32();
    const uint16_t count = r.u16();
    // The dialog's own x and y, which no test looks at.
    r.s16();
    r.s16();
    d.cx = r.s16();
    d.cy = r.s16();
    r.sz_or_ord(); // menu
    r.sz_or_ord(); // class
    d.title = r.sz();
    // The font fields exist only when the style announces them; reading them otherwise would eat
    // into the first control.
    if (d.style & kShellFont) {
        d.point_size = r.u16();
        // The font's weight.
        r.u16();
        r.u16(); // italic, charset
        d.font = r.sz();
    }
    // The check of ok keeps a wrong count from adding empty controls long after the data has
    // ended.
    for (uint16_t i = 0; i < count && r.ok; ++i) {
        // Each control record starts on a four-byte boundary, while the texts before it can end on
        // any even offset.
        r.align4();
        Control c{};
        r.u32(); // help id
        r.u32(); // extended style
        c.style = r.u32();
        c.x = r.s16();
        c.y = r.s16();
        c.cx = r.s16();
        c.cy = r.s16();
        c.id = r.u32();
        c.window_class = r.sz_or_ord();
        c.text = r.sz_or_ord();
        // The right side is evaluated first, so the position has already passed the length word
        // when the length is added. With a length of 6 at offset 40 the position becomes 48.
        r.at += r.u16(); // creation data
        d.controls.push_back(c);
    }
    EXPECT_TRUE(r.ok) << "dialog data ends early";
    return d;
}

// Compiles one language's .rc file as the Windows build does and reads its .res.
std::map<uint16_t, Language> compile(const std::string& rc, const std::string& dir) {
    const std::string res = dir + "/out.res";
    // windres finds included files from the repository root and from the resource folder. Its
    // error output is joined to its standard output so that a failed compile shows its messages in
    // the test report.
    const std::string command = "x86_64-w64-mingw32-windres -I '" + kSource + "' -I '" + kSource +
                                "/portpages/res' -O res -o '" + res + "' '" + rc + "' 2>&1";
    std::string output;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, p))
            output += buf;
        // The output is read to its end before pclose waits for the command, so a long error
        // report cannot block it on a full pipe.
        EXPECT_EQ(pclose(p), 0) << rc << ":\n" << output;
    }
    std::ifstream in(res, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::map<uint16_t, Language> out;
    Reader r{b, 0};
    // A .res file is a row of entries, each a header followed by its data. At least the two size
    // fields, 8 bytes, must remain for another entry.
    while (r.at + 8 <= b.size()) {
        // The header size counts from here and includes the two size fields themselves.
        const size_t start = r.at;
        const uint32_t data_size = r.u32();
        const uint32_t header_size = r.u32();
        const std::u16string type = r.sz_or_ord();
        const std::u16string name = r.sz_or_ord();
        r.align4();
        r.u32(); // data version
        r.u16(); // memory flags
        const uint16_t language = r.u16();
        // Jumps straight to the data, past the header fields that are not read.
        r.at = start + header_size;
        // The copy makes the data start at offset 0, which the alignment in parse_dialog relies
        // on.
        std::vector<uint8_t> data(b.begin() + static_cast<long>(r.at),
                                  b.begin() + static_cast<long>(r.at + data_size));
        r.at += data_size;
        // Entries start on four-byte boundaries, so data of 30 bytes is followed by 2 bytes of
        // padding.
        r.align4();
        // Only resources named by number are kept; the number after the '#' becomes the id.
        if (name.empty() || name[0] != u'#')
            continue;
        const uint32_t id = static_cast<uint32_t>(std::stoul(utf8(name.substr(1))));
        if (type == u"#6") { // string table block `id`: strings (id - 1) * 16 on
            Reader s{data, 0};
            for (uint32_t k = 0; k < 16 && s.ok; ++k) {
                // Strings in a block carry a length and no terminating zero, so sz() cannot read
                // them.
                const uint16_t len = s.u16();
                std::u16string text;
                for (uint16_t c = 0; c < len; ++c)
                    text += static_cast<char16_t>(s.u16());
                // A block has a slot for each of its 16 ids, and an unused one has length 0, so an
                // empty string counts as no string at all. Slot 3 of block 5 is id (5 - 1) * 16 +
                // 3 = 67.
                if (len)
                    out[language].strings[(id - 1) * 16 + k] = text;
            }
        } else if (type == u"#5") {
            out[language].dialogs[id] = parse_dialog(data);
        }
    }
    return out;
}

// Every resource of the library by language, compiled once.
const std::map<uint16_t, Language>& all_languages() {
    // Built on the first call and shared by all tests in the process, as running windres for every
    // language is slow. A compile failure is therefore reported by whichever test asks first.
    static std::map<uint16_t, Language> languages = [] {
        // An array rather than a pointer to a literal, because mkdtemp writes the final name into
        // it.
        char dir[] = "/tmp/portpages-res-XXXXXX";
        EXPECT_NE(mkdtemp(dir), nullptr);
        std::map<uint16_t, Language> all;
        for (uint16_t id : kLanguages) {
            char file[64];
            // The file name carries the id as four hexadecimal digits: 1033 gives lang_0409.rc and
            // 29 gives lang_001d.rc.
            std::snprintf(file, sizeof file, "/portpages/res/lang_%04x.rc",
                          static_cast<unsigned>(id == 29 ? 0x1d : id));
            for (auto& [language, resources] : compile(kSource + file, dir)) {
                // The key is the language recorded in the compiled resource, not the one in the
                // file name, so a file with a wrong LANGUAGE statement shows up here or as a
                // missing id in the tests.
                EXPECT_EQ(all.count(language), 0u) << "language " << language << " twice";
                all[language] = resources;
            }
        }
        // rmdir removes only an empty directory, so the compiled file has to go first.
        std::remove((std::string(dir) + "/out.res").c_str());
        rmdir(dir);
        return all;
    }();
    return languages;
}

// Lists the printf directives in the order of the text, flags and width included: "%s%u (port%u)"
// gives "%s", "%u", "%u". Arguments are passed by position, so a translation that swaps two
// directives would format the wrong values.
std::vector<std::string> specifiers(const std::u16string& text) {
    static const std::regex directive("%[-+ #0]*[0-9]*(\\.[0-9]+)?[diouxXcsSp]");
    const std::string s = utf8(text);
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(s.begin(), s.end(), directive);
         it != std::sregex_iterator(); ++it)
        out.push_back(it->str());
    return out;
}

// The access keys of a text: the characters after single '&'s.
std::vector<char16_t> access_keys(const std::u16string& text) {
    std::vector<char16_t> keys;
    // Stops one short of the end, so a '&' as the last character is not a key.
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != u'&')
            continue;
        // "&&" displays a plain ampersand. Both characters are skipped, or the second would be
        // taken as the start of a key.
        if (text[i + 1] == u'&') {
            ++i;
            continue;
        }
        char16_t k = text[i + 1];
        // Keys work regardless of case, so "&a" and "&A" have to count as the same one.
        if (k >= u'a' && k <= u'z')
            k = static_cast<char16_t>(k - u'a' + u'A');
        keys.push_back(k);
    }
    return keys;
}

// Class #128 is the button class, and the low four bits of its style hold the kind of button; 7 is
// BS_GROUPBOX.
bool is_group_box(const Control& c) {
    return c.window_class == u"#128" && (c.style & 0xF) == 7;
}

bool is_combo(const Control& c) {
    return c.window_class == u"#133";
}

// The right and bottom edges lie just outside the rectangle.
struct Rect {
    int left, top, right, bottom;
};

// A combo box's template height includes its drop-down list; closed it is one line.
Rect rect_of(const Control& c) {
    // A combo box at y 20 with a template height of 100 thus ends at 32, not at 120, and controls
    // under its closed line are not counted as covered.
    return {c.x, c.y, c.x + c.cx, c.y + (is_combo(c) ? 12 : c.cy)};
}

// The comparisons are strict, so controls that only touch do not overlap: one from 10 to 20 and
// one from 20 to 30 are apart.
bool overlap(const Rect& a, const Rect& b) {
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

bool inside(const Rect& inner, const Rect& outer) {
    return inner.left >= outer.left && inner.right <= outer.right && inner.top >= outer.top &&
           inner.bottom <= outer.bottom;
}

// A multiset, since several controls of a dialog may share an id, as static texts often do. The
// comparison then checks how often each id occurs but not the order.
std::multiset<uint32_t> control_ids(const Dialog& d) {
    std::multiset<uint32_t> ids;
    for (const Control& c : d.controls)
        ids.insert(c.id);
    return ids;
}

} // namespace

TEST(PortpagesResources, EveryLanguageHasTheEnglishIdsAndSpecifiers) {
    const auto& all = all_languages();
    ASSERT_EQ(all.size(), std::size(kLanguages));
    const Language& english = all.at(kEnglish);
    for (uint16_t id : kLanguages) {
        SCOPED_TRACE("language " + std::to_string(id));
        ASSERT_EQ(all.count(id), 1u);
        const Language& l = all.at(id);
        std::set<uint32_t> ids, english_ids;
        for (auto& [sid, text] : l.strings)
            ids.insert(sid);
        for (auto& [sid, text] : english.strings) {
            english_ids.insert(sid);
            // A missing id is skipped here and reported by the comparison of the two sets below,
            // which also finds ids that English lacks.
            if (l.strings.count(sid)) {
                EXPECT_EQ(specifiers(l.strings.at(sid)), specifiers(text)) << "string " << sid;
            }
        }
        EXPECT_EQ(ids, english_ids);
        // With equal counts and every English id found below, neither side can have a dialog the
        // other lacks.
        ASSERT_EQ(l.dialogs.size(), english.dialogs.size());
        for (auto& [did, dialog] : english.dialogs) {
            ASSERT_EQ(l.dialogs.count(did), 1u) << "dialog " << did;
            const Dialog& d = l.dialogs.at(did);
            EXPECT_EQ(control_ids(d), control_ids(dialog)) << "dialog " << did;
            // Pairs controls by position, so a translated template must list them in the English
            // order. The double bound keeps a differing count, already reported by the ids, from
            // reading past the end.
            for (size_t i = 0; i < dialog.controls.size() && i < d.controls.size(); ++i)
                EXPECT_EQ(specifiers(d.controls[i].text), specifiers(dialog.controls[i].text))
                    << "dialog " << did << " control " << dialog.controls[i].id;
        }
    }
}

TEST(PortpagesResources, AccessKeysAndLayouts) {
    for (auto& [language, l] : all_languages()) {
        for (auto& [did, d] : l.dialogs) {
            SCOPED_TRACE("language " + std::to_string(language) + " dialog " + std::to_string(did));
            // Dialog units scale with the font, so the same font and size everywhere keep the
            // layout numbers comparable between languages.
            EXPECT_EQ(d.font, u"MS Shell Dlg");
            EXPECT_EQ(d.point_size, 8);
            // Fails in both directions: on a missing mirrored layout and on one set for any other
            // language.
            EXPECT_EQ((d.ex_style & kLayoutRtl) != 0, language == 1025 || language == 1037);
            EXPECT_FALSE(d.title.empty());
            // Maps each key to the first control that uses it. It starts empty for each dialog,
            // since the same key may serve in different dialogs.
            std::map<char16_t, uint32_t> keys;
            for (const Control& c : d.controls) {
                const std::vector<char16_t> k = access_keys(c.text);
                EXPECT_LE(k.size(), 1u) << utf8(c.text);
                for (char16_t key : k) {
                    // emplace leaves an existing entry alone, so on a clash the entry still names
                    // the earlier control for the message.
                    auto [it, fresh] = keys.emplace(key, c.id);
                    EXPECT_TRUE(fresh) << "access key of " << c.id << " \"" << utf8(c.text)
                                       << "\" is also that of " << it->second;
                }
                EXPECT_TRUE(inside(rect_of(c), {0, 0, d.cx, d.cy})) << "control " << c.id;
            }
            // Visits each pair of controls once; five controls make ten pairs.
            for (size_t i = 0; i < d.controls.size(); ++i)
                for (size_t j = 0; j < i; ++j) {
                    const Control& a = d.controls[i];
                    const Control& b = d.controls[j];
                    const Rect ra = rect_of(a), rb = rect_of(b);
                    // A group box may surround other controls, so the rule for it is all inside or
                    // all outside. When both are group boxes, the one later in the template is
                    // taken as the group, so an outer box must follow the one nested in it.
                    if (is_group_box(a) || is_group_box(b)) {
                        const Rect group = is_group_box(a) ? ra : rb;
                        const Rect other = is_group_box(a) ? rb : ra;
                        EXPECT_TRUE(inside(other, group) || !overlap(other, group))
                            << a.id << " and " << b.id << " cross a group's edge";
                    } else {
                        EXPECT_FALSE(overlap(ra, rb)) << a.id << " overlaps " << b.id;
                    }
                }
        }
    }
}

// The sources are UTF-8: texts outside ASCII arrive as their characters.
TEST(PortpagesResources, TextsKeepTheirCharacters) {
    const auto& all = all_languages();
    // The samples cover letters that take two bytes in UTF-8 and letters that take three. Taken
    // byte by byte, "ß" (C3 9F) would arrive as two characters and the comparison would fail.
    const std::tuple<uint16_t, uint32_t, const char16_t*> texts[] = {
        {1031, 2, u"Schließen"}, {1041, 1, u"通信ポート"}, {1049, 62, u" (используется)"},
        {1025, 2, u"إغلاق"},     {1054, 2, u"ปิด"},
    };
    for (auto& [language, id, text] : texts)
        EXPECT_EQ(all.at(language).strings.at(id), text) << language << "/" << id;
    EXPECT_EQ(all.at(1032).dialogs.at(100).title, u"Ρυθμίσεις θύρας");
}

// The texts of the renames and the advanced dialog's messages are in the reader's language
// wherever the pages are not English.
TEST(PortpagesResources, MessagesOfTheRenamesAreTranslated) {
    const auto& all = all_languages();
    const Language& english = all.at(kEnglish);
    // The regional variants share the English wording, so a difference cannot be demanded of them.
    const std::set<uint16_t> english_variants = {1033, 2057, 4105};
    for (auto& [language, l] : all) {
        if (english_variants.count(language))
            continue;
        // String 95 is not compared. For string 96 the word between the directives has to differ,
        // while the directives themselves are held to the English ones by the first test.
        for (uint32_t id : {90u, 91u, 92u, 93u, 94u, 96u})
            EXPECT_NE(l.strings.at(id), english.strings.at(id))
                << "language " << language << " string " << id;
    }
}

TEST(PortpagesResources, EnglishTexts) {
    const Language& english = all_languages().at(kEnglish);
    // The complete table: the whole map is compared below, so a string added to or dropped from
    // the English resources fails until it is changed here too.
    const std::map<uint32_t, std::u16string> strings = {
        {0, u"Insufficient memory for this operation;\r\rclose one or more Windows applications "
            u"to increase available memory."},
        {1, u"Communications Port"},
        {2, u"Close"},
        {5, u"This COM name is being used by another device (such as another com port or "
            u"modem).  Using duplicate names can lead to inaccessible devices and changed "
            u"settings.  Do you want to continue?"},
        {11, u",Even,Odd,None,Mark,Space"},
        {12, u",1,1.5,2"},
        {13, u",Xon / Xoff,Hardware,None"},
        {19, u"Advanced Settings for %s"},
        {29, u"%s (%s)"},
        {30, u"Advanced Port Settings"},
        {52, u"Low (%d)"},
        {53, u"High (%d)"},
        {56, u"You must have write privileges in the registry for this device\nin order to "
             u"modify the device's advanced settings."},
        {57, u"Communications Port Properties"},
        {59, u"The port has been opened by another application.  Renaming the port may have an "
             u"unpredictable effect on the other application.  Do you wish to continue?"},
        {61, u"There was an error renaming the COM port."},
        {62, u" (in use)"},
        {63, u"Parallel Port Properties"},
        {64, u"This LPT port name is being used by another device (such as another LPT port).  "
             u"Using duplicate names can lead to inaccessible devices.  Do you want to "
             u"continue?"},
        {65, u"The system cannot support an LPT port number greater than 9."},
        {66, u"An error occurred while attempting to set the enable legacy parallel device "
             u"detection."},
        {67, u"&Enable %d Byte FIFO buffers"},
        {68, u"Please reboot to enable new setting."},
        {69, u"Setting success"},
        {70, u"Resource Type"},
        {71, u"Setting"},
        {72, u"I/O Range"},
        {73, u"Ext. I/O Range"},
        {74, u"IRQ"},
        {75, u"Access fail"},
        {76, u"Access port FAIL! Close all active ports and try it again!"},
        {77, u"Cannot load data from EEPROM! Please contact your vendor."},
        {78, u"Setting error"},
        {79, u"Please input a clock setting in the correct range."},
        {80, u"Cannot load correct default value!"},
        {81, u"Clock offset is greater than 5%! This setting may cause data transmission error."},
        {10000, u"Ports (COM & LPT)"},
        {90, u"This COM name is being used by another device (such as another COM port or "
             u"modem).  Using duplicate names can lead to inaccessible devices and changed "
             u"settings.  Do you want to continue?"},
        {91, u"There was an error querying the original COM port."},
        {92, u"cannot load COM db !"},
        {93, u"cannot save COM db !"},
        {94, u"fill port name"},
        {95, u"error"},
        {96, u"%s%u (port%u)"},
    };
    EXPECT_EQ(english.strings, strings);

    // A control is looked up by its id within its dialog, so these checks do not depend on the
    // order in the template.
    struct Named {
        uint32_t dialog, control;
        const char16_t* text;
    };
    const Named named[] = {
        {100, 840, u"&Advanced..."},
        {100, 892, u"&Restore Defaults"},
        {101, 1001, u"Low (%d)"},
        {101, 314, u"RS-422/485 Termination"},
        {101, 315, u"RS-485 Carrier Sense"},
        {101, 844, u"&Defaults"},
        {102, 1032, u"&Try not to use an interrupt"},
        {102, 1033, u"&Never use an interrupt"},
        {102, 1034, u"&Use any interrupt assigned to the port"},
        {102, 1037, u"&Enable legacy Plug and Play detection"},
        {102, 1036, u"LPT &Port Number:"},
        {103, 1039, u"&Enable large FIFO buffers"},
        {103, 844, u"Restore &Defaults"},
        {103, 1040, u"&Set to All"},
        {103, 1041, u"&Apply"},
        {103, 840, u"Ad&vanced..."},
    };
    for (const Named& n : named) {
        const Dialog& d = english.dialogs.at(n.dialog);
        // Without this flag a control missing from the dialog would compare nothing and pass.
        bool found = false;
        for (const Control& c : d.controls)
            if (c.id == n.control) {
                found = true;
                EXPECT_EQ(c.text, n.text) << n.dialog << "/" << n.control;
            }
        EXPECT_TRUE(found) << n.dialog << "/" << n.control;
    }
    const std::pair<uint32_t, const char16_t*> titles[] = {
        {100, u"Port Settings"}, {101, u"Advenced Port Settings"}, {102, u"Port Settings"},
        {103, u"Port Control"},  {104, u"Advanced Port Control"},  {105, u"Advanced Port Control"}};
    for (auto& [id, title] : titles)
        EXPECT_EQ(english.dialogs.at(id).title, title) << id;
}
