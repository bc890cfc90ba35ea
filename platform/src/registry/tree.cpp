/*
 * Folds key and value names to upper case and finds them by that form. Children are stored under
 * the folded name, so child() folds its argument before the lookup, while walk() expects its path
 * already folded. Ids come from one counter for the whole process, and carry_ids() copies them
 * from an old tree to a re-read one.
 */
#include "platform/src/registry/tree.h"

#include <atomic>

namespace winsim::registry {

namespace {

// 0xE9 becomes 0xC9. 0xF7 is the division sign, not a letter, and the capital of 0xFF lies outside
// Latin-1, so both stay.
char16_t upper_char(char16_t c) {
    if (c >= u'a' && c <= u'z')
        return static_cast<char16_t>(c - 0x20);
    // Latin-1 letters; the names the system uses are ASCII.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7)
        return static_cast<char16_t>(c - 0x20);
    return c;
}

} // namespace

std::u16string upper(std::u16string_view name) {
    std::u16string out(name);
    for (auto& c : out)
        c = upper_char(c);
    return out;
}

bool same_name(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (upper_char(a[i]) != upper_char(b[i]))
            return false;
    return true;
}

uint64_t new_key_id() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

Key* Key::child(std::u16string_view name) const {
    auto it = children.find(upper(name));
    return it == children.end() ? nullptr : it->second.get();
}

Value* Key::value(std::u16string_view name) {
    for (auto& v : values)
        if (same_name(v.name, name))
            return &v;
    return nullptr;
}

const Value* Key::value(std::u16string_view name) const {
    return const_cast<Key*>(this)->value(name);
}

Tree::Tree() {
    roots[kLocalMachine].name = u"HKEY_LOCAL_MACHINE";
    roots[kCurrentUser].name = u"HKEY_CURRENT_USER";
    for (auto& r : roots)
        r.id = new_key_id();
}

Key* walk(Key& from, const std::vector<std::u16string>& path) {
    Key* k = &from;
    for (const auto& part : path) {
        auto it = k->children.find(part);
        if (it == k->children.end())
            return nullptr;
        k = it->second.get();
    }
    return k;
}

// A key found only in fresh keeps the id it came with, and nothing below it is visited.
void carry_ids(const Key& old, Key& fresh) {
    fresh.id = old.id;
    for (auto& [up, child] : fresh.children) {
        auto it = old.children.find(up);
        if (it != old.children.end())
            carry_ids(*it->second, *child);
    }
}

} // namespace winsim::registry
