// The registry held in memory: two root keys, their sub-keys and values. Internal to the
// registry area.
#pragma once

#include "platform/win32.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace winsim::registry {

struct Value {
    std::u16string name; // as first written
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

struct Key {
    std::u16string name; // as first written
    // Tells a key from a later one of the same name, so a handle of a deleted key stays dead.
    uint64_t id = 0;
    // Keyed by the upper-cased name: this is the order RegEnumKeyExW gives.
    std::map<std::u16string, std::unique_ptr<Key>> children;
    // In creation order, the order RegEnumValueW gives.
    std::vector<Value> values;

    Key* child(std::u16string_view name) const;
    Value* value(std::u16string_view name);
    const Value* value(std::u16string_view name) const;
};

enum Root { kLocalMachine = 0, kCurrentUser = 1, kRootCount = 2 };

struct Tree {
    Tree();
    std::array<Key, kRootCount> roots;
};

// Windows compares key and value names by their upper-cased forms.
std::u16string upper(std::u16string_view name);
bool same_name(std::u16string_view a, std::u16string_view b);

uint64_t new_key_id();

// The key at path (upper-cased components) below from, or nullptr.
Key* walk(Key& from, const std::vector<std::u16string>& path);

// Gives every key of fresh that also exists, by path, in old the id it has there, so that
// handles opened before a re-read keep working.
void carry_ids(const Key& old, Key& fresh);

// The file's text: "Windows Registry Editor Version 5.00" and its sections.
std::string write_reg_text(const Tree& tree);

struct ParseError {
    int line = 0;
    std::string message;
};

// Adds the keys and values of a .reg text (UTF-16LE with BOM, or UTF-8 with or without BOM)
// to tree. On an error tree may hold part of the text.
std::optional<ParseError> parse_reg_text(std::string_view bytes, Tree& tree);

} // namespace winsim::registry
