// String security descriptors for pipes: the access list of the SDDL string, evaluated for
// the two kinds of user the machine root knows apart (the owner and any other local user).
#include "platform/src/pipes/security.h"

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace winsim {
namespace {

constexpr uint32_t kDescriptorMagic = 0x50445353; // "SSDP"

// What ConvertStringSecurityDescriptorToSecurityDescriptorW hands out: not the binary
// layout of Windows (nothing of the system looks inside), but the evaluated access.
struct Descriptor {
    uint32_t magic;
    PipeAccess access;
};

// The well-known accounts a pipe's access list names, as seen from a token: which of the
// two users of the machine root carries them.
enum class Holder { OrdinaryUser, OwnerOnly, AdminOnly, Nobody };

struct Account {
    std::u16string_view alias;
    std::u16string_view sid;
    Holder holder;
};

// Every logged-on user's token holds Everyone, Authenticated Users, Users and Interactive;
// the owner's also the owner rights. System and administrators are root here, which
// bypasses the list; the anonymous logon is nobody's token.
constexpr Account kAccounts[] = {
    {u"WD", u"S-1-1-0", Holder::OrdinaryUser},
    {u"AU", u"S-1-5-11", Holder::OrdinaryUser},
    {u"BU", u"S-1-5-32-545", Holder::OrdinaryUser},
    {u"IU", u"S-1-5-4", Holder::OrdinaryUser},
    {u"OW", u"S-1-3-4", Holder::OwnerOnly},
    {u"CO", u"S-1-3-0", Holder::OwnerOnly},
    {u"SY", u"S-1-5-18", Holder::AdminOnly},
    {u"BA", u"S-1-5-32-544", Holder::AdminOnly},
    {u"AN", u"S-1-5-7", Holder::Nobody},
};

struct Right {
    std::u16string_view code;
    uint32_t mask;
};

constexpr uint32_t kGenericRead = 0x00120089;    // FILE_GENERIC_READ
constexpr uint32_t kGenericWrite = 0x00120116;   // FILE_GENERIC_WRITE
constexpr uint32_t kGenericExecute = 0x001200A0; // FILE_GENERIC_EXECUTE

constexpr Right kRights[] = {
    {u"GA", kPipeAllAccess},  {u"GR", kGenericRead},    {u"GW", kGenericWrite},
    {u"GX", kGenericExecute}, {u"FA", kPipeAllAccess},  {u"FR", kGenericRead},
    {u"FW", kGenericWrite},   {u"FX", kGenericExecute}, {u"RC", READ_CONTROL},
    {u"SD", DELETE},          {u"WD", WRITE_DAC},       {u"WO", WRITE_OWNER},
};

// Generic bits of a hexadecimal mask map through the pipe's generic mapping, as the
// access check does.
uint32_t map_generic(uint32_t mask) {
    uint32_t m = mask & 0x0FFFFFFF;
    if (mask & GENERIC_READ)
        m |= kGenericRead;
    if (mask & GENERIC_WRITE)
        m |= kGenericWrite;
    if (mask & GENERIC_EXECUTE)
        m |= kGenericExecute;
    if (mask & GENERIC_ALL)
        m |= kPipeAllAccess;
    return m & kPipeAllAccess;
}

struct Ace {
    bool allow;
    bool applies; // false for inherit-only entries, which say nothing about the pipe itself
    uint32_t mask;
    Holder holder;
};

bool fail() {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
}

bool parse_rights(std::u16string_view s, uint32_t* mask) {
    if (s.size() > 2 && s[0] == u'0' && (s[1] == u'x' || s[1] == u'X')) {
        uint64_t v = 0;
        for (char16_t c : s.substr(2)) {
            int d = c >= u'0' && c <= u'9'   ? c - u'0'
                    : c >= u'a' && c <= u'f' ? c - u'a' + 10
                    : c >= u'A' && c <= u'F' ? c - u'A' + 10
                                             : -1;
            if (d < 0 || (v = v * 16 + static_cast<uint64_t>(d)) > 0xFFFFFFFFu)
                return false;
        }
        *mask = map_generic(static_cast<uint32_t>(v));
        return true;
    }
    if (s.empty() || s.size() % 2 != 0)
        return false;
    uint32_t m = 0;
    for (size_t i = 0; i < s.size(); i += 2) {
        bool known = false;
        for (const Right& r : kRights)
            if (s.substr(i, 2) == r.code) {
                m |= r.mask;
                known = true;
            }
        if (!known)
            return false;
    }
    *mask = m;
    return true;
}

bool parse_account(std::u16string_view s, Holder* holder) {
    for (const Account& a : kAccounts)
        if (s == a.alias || s == a.sid) {
            *holder = a.holder;
            return true;
        }
    return false;
}

// "(A;flags;rights;;;account)"; the text between the parentheses.
bool parse_ace(std::u16string_view s, Ace* ace) {
    std::vector<std::u16string_view> f;
    size_t start = 0;
    for (size_t i = 0; i <= s.size(); ++i)
        if (i == s.size() || s[i] == u';') {
            f.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    if (f.size() != 6 || !f[3].empty() || !f[4].empty())
        return false;
    if (f[0] == u"A")
        ace->allow = true;
    else if (f[0] == u"D")
        ace->allow = false;
    else
        return false;
    ace->applies = true;
    if (f[1].size() % 2 != 0)
        return false;
    for (size_t i = 0; i < f[1].size(); i += 2) {
        std::u16string_view flag = f[1].substr(i, 2);
        if (flag == u"IO")
            ace->applies = false;
        else if (flag != u"OI" && flag != u"CI" && flag != u"NP" && flag != u"ID")
            return false;
    }
    return parse_rights(f[2], &ace->mask) && parse_account(f[5], &ace->holder);
}

// The rights a token gets: each right is decided by the first entry that names it.
uint32_t evaluate(const std::vector<Ace>& aces, bool owner) {
    uint32_t granted = 0, decided = 0;
    bool owner_rights_named = false;
    for (const Ace& a : aces) {
        if (a.holder == Holder::OwnerOnly)
            owner_rights_named = true;
        bool holds = a.holder == Holder::OrdinaryUser || (owner && a.holder == Holder::OwnerOnly);
        if (!a.applies || !holds)
            continue;
        uint32_t fresh = a.mask & ~decided;
        if (a.allow)
            granted |= fresh;
        decided |= fresh;
    }
    // An owner may always read and change the access list unless the list says otherwise
    // through the owner rights entry.
    if (owner && !owner_rights_named)
        granted |= READ_CONTROL | WRITE_DAC;
    return granted;
}

} // namespace

PipeAccess default_pipe_access() {
    return {kGenericRead, kPipeAllAccess};
}

bool parse_sddl(const char16_t* sddl, PipeAccess* out) {
    if (!sddl)
        return fail();
    std::u16string_view s(sddl);
    bool has_dacl = false;
    std::vector<Ace> aces;
    size_t i = 0;
    while (i < s.size()) {
        if (s.substr(i, 2) != u"D:" || has_dacl)
            return fail(); // owner, group and audit parts are not honoured: refuse them
        has_dacl = true;
        i += 2;
        if (s.substr(i, 17) == u"NO_ACCESS_CONTROL") {
            aces.push_back({true, true, kPipeAllAccess, Holder::OrdinaryUser});
            i += 17;
        }
        while (i < s.size() && s[i] != u'(') {
            std::u16string_view flag = s.substr(i, 2);
            if (s[i] == u'P')
                ++i;
            else if (flag == u"AI" || flag == u"AR")
                i += 2;
            else
                return fail();
        }
        while (i < s.size() && s[i] == u'(') {
            size_t close = s.find(u')', i);
            if (close == std::u16string_view::npos)
                return fail();
            Ace ace{};
            if (!parse_ace(s.substr(i + 1, close - i - 1), &ace))
                return fail();
            aces.push_back(ace);
            i = close + 1;
        }
    }
    if (!has_dacl) {
        *out = default_pipe_access();
        return true;
    }
    out->others = evaluate(aces, false);
    out->owner = evaluate(aces, true);
    return true;
}

bool pipe_access_of(const void* descriptor, PipeAccess* out) {
    const auto* d = static_cast<const Descriptor*>(descriptor);
    if (!d || d->magic != kDescriptorMagic) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    *out = d->access;
    return true;
}

} // namespace winsim

using namespace winsim;

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR StringSecurityDescriptor,
                                                          DWORD StringSDRevision,
                                                          PSECURITY_DESCRIPTOR* SecurityDescriptor,
                                                          PULONG SecurityDescriptorSize) {
    if (!SecurityDescriptor || StringSDRevision != SDDL_REVISION_1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    PipeAccess access;
    if (!parse_sddl(StringSecurityDescriptor, &access))
        return FALSE;
    auto* d = static_cast<Descriptor*>(std::calloc(1, sizeof(Descriptor)));
    if (!d) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    d->magic = kDescriptorMagic;
    d->access = access;
    *SecurityDescriptor = d;
    if (SecurityDescriptorSize)
        *SecurityDescriptorSize = sizeof(Descriptor);
    return TRUE;
}

HLOCAL LocalFree(HLOCAL hMem) {
    std::free(hMem);
    return nullptr;
}
