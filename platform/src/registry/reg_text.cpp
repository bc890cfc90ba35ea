// The registry file: the REGEDIT 5 text that regedit imports and exports.
//
// Written as UTF-8 without a BOM and with CRLF line ends (regedit reads it as long as names
// and strings are ASCII, and a person or a test can read it with any tool); read as that, as
// UTF-8 with a BOM, or as UTF-16LE with a BOM (what regedit exports). Strings that a quoted
// "..." cannot carry exactly (no terminating NUL, embedded NULs, line breaks) are written as
// hex(1): so every value reads back byte for byte.
//
// A file this layer writes carries a signature comment after the header and ends with the
// line "; end", so a file cut at a line boundary is told from a complete one; a fixture
// without the signature is only checked for its syntax.
#include "platform/src/core/utf.h"
#include "platform/src/registry/tree.h"

#include <cctype>
#include <cstdio>

namespace winsim::registry {

namespace {

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";
// Parser::run compares a whole line with this text, so with a changed wording the files written
// earlier count as unsigned and a cut at a line boundary in them goes unnoticed.
constexpr std::string_view kSignature =
    "; The machine's registry: complete only when it ends with the line \"; end\".";
constexpr std::string_view kEnd = "; end";
constexpr std::string_view kEol = "\r\n";
// regedit folds hex data so that no line is longer than this, the trailing backslash included.
constexpr size_t kLineWidth = 80;

// ---------------------------------------------------------------------------- writing

void append_quoted(std::string& out, std::u16string_view s) {
    out += '"';
    // Escaping byte by byte works on UTF-8 because the bytes of a multi-byte character are all
    // 0x80 or above and never equal a backslash or a quote. C:\a becomes "C:\\a".
    for (char c : utf16_to_utf8(s)) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    out += '"';
}

// The string of a REG_SZ whose bytes a quoted string gives back exactly.
std::optional<std::u16string> quotable_string(const std::vector<BYTE>& data) {
    // Too short for a terminating NUL, or half a character left over. The caller then falls back
    // to hex(1), which carries any bytes.
    if (data.size() < 2 || data.size() % 2 != 0)
        return std::nullopt;
    std::u16string s;
    for (size_t i = 0; i + 1 < data.size(); i += 2)
        s.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    // The reader adds one NUL to every quoted string, so exactly one is required and dropped here.
    // The bytes 41 00 00 00 give "A"; 41 00 alone has no NUL and is written as hex(1):41,00.
    if (s.back() != 0)
        return std::nullopt;
    s.pop_back();
    for (size_t i = 0; i < s.size(); ++i) {
        char16_t c = s[i];
        if (c < 0x20 || c == 0x7F)
            return std::nullopt;
        // Surrogates must come in pairs, high then low, since a lone one has no valid UTF-8 form
        // and would not read back as the same unit. The extra ++i steps over the low half of a
        // good pair.
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF)
                return std::nullopt;
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return std::nullopt;
        }
    }
    return s;
}

// Takes the line begun by the caller (name, '=' and type prefix) so that its length counts towards
// the fold. Empty data leaves just the prefix, which reads back as no bytes.
void append_hex(std::string& out, std::string line, const std::vector<BYTE>& data) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < data.size(); ++i) {
        std::string item{digits[data[i] >> 4], digits[data[i] & 15]};
        if (i + 1 < data.size())
            item += ',';
        // The 1 keeps room for the trailing backslash. A continuation line holds 2 spaces and 25
        // items of 3 characters, 77 in all; a further item with its comma would make 77 + 3 + 1 =
        // 81, so it moves to the next line. A long value name can still make the first line wider
        // than the limit.
        if (line.size() + item.size() + 1 > kLineWidth) {
            out += line;
            out += '\\';
            out += kEol;
            line = "  ";
        }
        line += item;
    }
    out += line;
    out += kEol;
}

void append_value(std::string& out, const Value& v) {
    std::string line;
    if (v.name.empty())
        line = "@";
    else
        append_quoted(line, v.name);
    line += '=';
    if (v.type == REG_SZ) {
        if (auto s = quotable_string(v.data)) {
            append_quoted(line, *s);
            out += line;
            out += kEol;
            return;
        }
    }
    // A REG_DWORD whose data is not 4 bytes long cannot be given as dword: and goes out as hex(4):
    // below, with its real length.
    if (v.type == REG_DWORD && v.data.size() == 4) {
        char buf[32];
        // The data is little-endian: 01 02 00 00 is written as dword:00000201. The cast on the top
        // byte keeps the shift out of the sign bit of int.
        DWORD d = v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) | (DWORD(v.data[3]) << 24);
        std::snprintf(buf, sizeof buf, "dword:%08x", d);
        out += line + buf;
        out += kEol;
        return;
    }
    if (v.type == REG_BINARY) {
        line += "hex:";
    } else {
        char buf[32];
        std::snprintf(buf, sizeof buf, "hex(%x):", v.type);
        line += buf;
    }
    append_hex(out, std::move(line), v.data);
}

void append_key(std::string& out, const Key& k, const std::string& path, bool is_root) {
    // A root without values needs no section, as its sub-keys are written with their full path.
    // Any other key gets one even when it is empty, or it would be gone after reading the file
    // back.
    if (!is_root || !k.values.empty()) {
        out += '[' + path + ']';
        out += kEol;
        for (const auto& v : k.values)
            append_value(out, v);
        out += kEol;
    }
    for (const auto& [up, child] : k.children)
        append_key(out, *child, path + '\\' + utf16_to_utf8(child->name), false);
}

// ---------------------------------------------------------------------------- reading

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    // The carriage return goes from the end only: lines are split at the line feed, so a CRLF file
    // leaves one there on every line.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Tests the prefix only. A caller that needs the whole word must compare the length as well, as
// section does for the root names.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The reverse of quotable_string: UTF-16 little-endian with one NUL added, so "A" gives 41 00 00
// 00 and an empty string gives 00 00.
std::vector<BYTE> string_bytes(std::string_view utf8) {
    std::vector<BYTE> out;
    for (char16_t c : utf8_to_utf16(utf8)) {
        out.push_back(static_cast<BYTE>(c & 0xFF));
        out.push_back(static_cast<BYTE>(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

// Fills the tree line by line and stops at the first error, leaving in the tree what was read up
// to then. The lines are views, so the text must outlive the parser. i_ is shared: run steps
// through the lines with it, and hex_value moves it on over the continuation lines it takes in.
// One object serves one run.
class Parser {
  public:
    Parser(std::string_view text, Tree& tree) : tree_(tree) {
        size_t start = 0;
        while (start < text.size()) {
            size_t nl = text.find('\n', start);
            // Text that ends with a line feed adds no empty last line. Without one, the rest is
            // still kept as a line but marked incomplete, which run rejects in a signed file.
            if (nl == std::string_view::npos) {
                lines_.push_back(text.substr(start));
                last_line_complete_ = false;
                break;
            }
            lines_.push_back(text.substr(start, nl - start));
            start = nl + 1;
        }
    }

    std::optional<ParseError> run() {
        if (lines_.empty())
            return fail(1, "empty file: no \"" + std::string(kHeader) + "\" header");
        if (trim(lines_[0]) != kHeader)
            return fail(1, "not a registry file: the first line is not \"" + std::string(kHeader) +
                               "\"");
        bool is_signed = false;
        bool ended = false;
        for (i_ = 1; i_ < lines_.size(); ++i_) {
            std::string_view line = trim(lines_[i_]);
            if (line.empty())
                continue;
            // Only blank lines may follow the closing line; even a comment there is an error, with
            // or without a signature.
            if (ended)
                return fail(line_no(), "text after the closing \"; end\" line");
            if (line.front() == ';') {
                if (line == kSignature)
                    is_signed = true;
                else if (line == kEnd)
                    ended = true;
                continue;
            }
            std::optional<ParseError> err;
            if (line.front() == '[')
                err = section(line);
            else if (line.front() == '"' || line.front() == '@')
                err = value(line);
            else
                err = fail(line_no(), "unrecognised line");
            if (err)
                return err;
        }
        // The cut checks wait until all lines are read. This one also catches a file that lost
        // just its final line break, where the closing line itself was still recognised.
        if (is_signed && !last_line_complete_)
            return fail(static_cast<int>(lines_.size()),
                        "truncated: the last line has no line break");
        if (is_signed && !ended)
            return fail(static_cast<int>(lines_.size()),
                        "truncated: the closing \"; end\" line is missing");
        return std::nullopt;
    }

  private:
    int line_no() const { return static_cast<int>(i_) + 1; }

    static std::optional<ParseError> fail(int line, std::string message) {
        return ParseError{line, std::move(message)};
    }

    std::optional<ParseError> section(std::string_view line) {
        // This also rejects a lone "[", so the line has at least two characters when both brackets
        // are taken off below.
        if (line.back() != ']')
            return fail(line_no(), "key section without its closing ']'");
        std::string_view path = line.substr(1, line.size() - 2);
        if (!path.empty() && path.front() == '-')
            return fail(line_no(), "deleting keys ([-...]) is not supported");
        std::vector<std::string_view> parts;
        size_t start = 0;
        for (;;) {
            size_t bs = path.find('\\', start);
            std::string_view part = path.substr(start, bs - start);
            if (!part.empty())
                parts.push_back(part);
            if (bs == std::string_view::npos)
                break;
            start = bs + 1;
        }
        Key* k = nullptr;
        // The length check makes the prefix test a full match: 18 is the length of
        // HKEY_LOCAL_MACHINE, and 17 below that of HKEY_CURRENT_USER.
        if (!parts.empty() && starts_with_nocase(parts[0], "HKEY_LOCAL_MACHINE") &&
            parts[0].size() == 18)
            k = &tree_.roots[kLocalMachine];
        else if (!parts.empty() && starts_with_nocase(parts[0], "HKEY_CURRENT_USER") &&
                 parts[0].size() == 17)
            k = &tree_.roots[kCurrentUser];
        else
            return fail(line_no(), "unknown root key (HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER)");
        for (size_t p = 1; p < parts.size(); ++p) {
            std::u16string name = utf8_to_utf16(parts[p]);
            // Found by upper-cased name, so a section that appears again, in whatever case, adds
            // to the same key, which keeps its first spelling. Missing parents are created on the
            // way.
            auto& slot = k->children[upper(name)];
            if (!slot) {
                slot = std::make_unique<Key>();
                slot->name = name;
                slot->id = new_key_id();
            }
            k = slot.get();
        }
        // Values that follow go to this key. The pointer stays good while more keys are added,
        // because each child is held by its own unique_ptr.
        key_ = k;
        return std::nullopt;
    }

    // A quoted string at line[pos], with \\ and \" escaped; pos ends after its closing quote.
    std::optional<ParseError> quoted(std::string_view line, size_t& pos, std::string& out) {
        ++pos;
        while (pos < line.size()) {
            char c = line[pos];
            if (c == '"') {
                ++pos;
                return std::nullopt;
            }
            if (c == '\\') {
                if (pos + 1 >= line.size())
                    break;
                char n = line[pos + 1];
                if (n != '\\' && n != '"')
                    return fail(line_no(), std::string("unknown escape \\") + n +
                                               " in a string (write \\\\ for a backslash)");
                out += n;
                pos += 2;
                continue;
            }
            out += c;
            ++pos;
        }
        return fail(line_no(), "string without its closing quote");
    }

    std::optional<ParseError> value(std::string_view line) {
        if (!key_)
            return fail(line_no(), "value outside a key section");
        // Kept for the error messages, since hex_value may move i_ on to later lines.
        int first_line = line_no();
        size_t pos = 0;
        std::string name;
        if (line.front() == '@') {
            // The name stays empty, which stands for the key's default value; append_value writes
            // it as '@' too.
            pos = 1;
        } else if (auto err = quoted(line, pos, name)) {
            return err;
        }
        if (pos >= line.size() || line[pos] != '=')
            return fail(first_line, "expected '=' after the value name");
        std::string_view data = trim(line.substr(pos + 1));
        Value v;
        v.name = utf8_to_utf16(name);
        if (!data.empty() && data.front() == '"') {
            size_t p = 0;
            std::string s;
            if (auto err = quoted(data, p, s))
                return err;
            if (p != data.size())
                return fail(first_line, "text after the closing quote of a string");
            v.type = REG_SZ;
            v.data = string_bytes(s);
        } else if (starts_with_nocase(data, "dword:")) {
            std::string_view digits = data.substr(6);
            if (digits.empty() || digits.size() > 8)
                return fail(first_line, "dword: needs 1 to 8 hex digits");
            // At most 8 digits of 4 bits each, so the shifts cannot overflow. dword:1f gives 0x1f,
            // stored low byte first as 1f 00 00 00.
            DWORD d = 0;
            for (char c : digits) {
                int h = hex_digit(c);
                if (h < 0)
                    return fail(first_line, "dword: needs 1 to 8 hex digits");
                d = (d << 4) | static_cast<DWORD>(h);
            }
            v.type = REG_DWORD;
            v.data = {BYTE(d), BYTE(d >> 8), BYTE(d >> 16), BYTE(d >> 24)};
        } else if (starts_with_nocase(data, "hex")) {
            if (auto err = hex_value(data, v, first_line))
                return err;
        } else if (data == "-") {
            return fail(first_line, "deleting values (=-) is not supported");
        } else {
            return fail(first_line, "unrecognised value data");
        }
        // When a name comes twice in a key the later data wins, while the value keeps its place
        // and the spelling of its first mention.
        if (Value* old = key_->value(v.name)) {
            old->type = v.type;
            old->data = std::move(v.data);
        } else {
            key_->values.push_back(std::move(v));
        }
        return std::nullopt;
    }

    std::optional<ParseError> hex_value(std::string_view data, Value& v, int first_line) {
        size_t colon = data.find(':');
        std::string_view kind = data.substr(0, colon);
        if (colon == std::string_view::npos)
            return fail(first_line, "hex data without ':'");
        // Plain "hex" is binary. Otherwise the type stands in brackets as 1 to 8 hex digits:
        // "hex(" and ")" take 5 characters, so the whole has 6 to 13, and the number fits a DWORD.
        // hex(7) gives type 7.
        if (kind.size() == 3) {
            v.type = REG_BINARY;
        } else if (kind.size() > 5 && kind[3] == '(' && kind.back() == ')' && kind.size() <= 13) {
            DWORD t = 0;
            for (char c : kind.substr(4, kind.size() - 5)) {
                int h = hex_digit(c);
                if (h < 0)
                    return fail(first_line, "bad value type in hex(...)");
                t = (t << 4) | static_cast<DWORD>(h);
            }
            v.type = t;
        } else {
            return fail(first_line, "bad value type in hex(...)");
        }
        std::string all(trim(data.substr(colon + 1)));
        // Undoes the fold of append_hex: the backslash is dropped and the next line joined without
        // its indent, so "01,\" and "  02" become "01,02". The lines are taken raw, so a comment
        // between them would be read as data.
        while (!all.empty() && all.back() == '\\') {
            all.pop_back();
            if (i_ + 1 >= lines_.size())
                return fail(first_line, "truncated: hex data continues past the end of the file");
            ++i_;
            all += trim(lines_[i_]);
        }
        size_t start = 0;
        while (start < all.size()) {
            size_t comma = all.find(',', start);
            std::string_view item = trim(std::string_view(all).substr(
                start, comma == std::string::npos ? std::string::npos : comma - start));
            // Lets the list end in a comma followed by blanks. An empty item before another comma,
            // as in "01,,02", is still a bad byte.
            bool last_empty = comma == std::string::npos && item.empty();
            if (!last_empty) {
                int hi = item.size() >= 1 ? hex_digit(item[0]) : -1;
                int lo = item.size() == 2 ? hex_digit(item[1]) : 0;
                if (item.empty() || item.size() > 2 || hi < 0 || lo < 0)
                    return fail(line_no(), "bad byte \"" + std::string(item) + "\" in hex data");
                // A single digit is a whole byte: "5" gives 5, while "1f" gives 1 * 16 + 15 = 31.
                v.data.push_back(static_cast<BYTE>(item.size() == 2 ? (hi << 4) | lo : hi));
            }
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
        return std::nullopt;
    }

    Tree& tree_;
    std::vector<std::string_view> lines_;
    bool last_line_complete_ = true;
    size_t i_ = 0;
    Key* key_ = nullptr;
};

} // namespace

// Puts the signature ahead of the keys and the closing line last, so a text cut between them fails
// in the parser. The final line break is needed too, as a signed file without it counts as
// truncated.
std::string write_reg_text(const Tree& tree) {
    std::string out;
    out += kHeader;
    out += kEol;
    out += kEol;
    out += kSignature;
    out += kEol;
    out += kEol;
    for (const auto& root : tree.roots)
        append_key(out, root, utf16_to_utf8(root.name), true);
    out += kEnd;
    out += kEol;
    return out;
}

// Brings each accepted encoding to UTF-8 and hands it to Parser. The tree is added to, not cleared
// first, and on an error it may be partly filled, so callers should pass a fresh one and drop it
// on failure.
std::optional<ParseError> parse_reg_text(std::string_view bytes, Tree& tree) {
    std::string decoded;
    std::string_view text = bytes;
    bool odd_utf16 = false;
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        std::u16string wide;
        for (size_t i = 2; i + 1 < bytes.size(); i += 2)
            wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                                 (static_cast<unsigned char>(bytes[i + 1]) << 8)));
        // The loop above leaves out a single last byte. It is remembered here and reported only
        // after parsing, so a syntax error is named first, and even an unsigned file cut inside a
        // character is refused.
        odd_utf16 = bytes.size() % 2 != 0;
        decoded = utf16_to_utf8(wide);
        text = decoded;
    } else if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
        text = bytes.substr(3);
    }
    if (auto err = Parser(text, tree).run())
        return err;
    if (odd_utf16) {
        int lines = 1;
        for (char c : text)
            lines += c == '\n';
        return ParseError{lines, "truncated: a UTF-16 file with an odd number of bytes"};
    }
    return std::nullopt;
}

} // namespace winsim::registry
