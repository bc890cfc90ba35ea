/*
 * Moves whole registry trees between REGEDIT 5 text and the stored registry. Both ways of loading
 * go through load, which parses into a tree of its own before it opens a change session, so text
 * with a syntax error leaves the stored registry untouched. Export writes out the tree of a read
 * session.
 */
#include "platform/src/registry/registry.h"
#include "platform/src/registry/store.h"

namespace winsim::registry {

namespace {

void merge(Key& into, Key& from) {
    for (auto& v : from.values) {
        if (Value* old = into.value(v.name)) {
            old->type = v.type;
            old->data = std::move(v.data);
        } else {
            into.values.push_back(std::move(v));
        }
    }
    // Children match by upper-cased name. A key that is already stored keeps its id, and with it
    // the values and sub-keys the text does not name.
    for (auto& [up, child] : from.children) {
        auto it = into.children.find(up);
        if (it == into.children.end())
            into.children.emplace(up, std::move(child));
        else
            merge(*it->second, *child);
    }
}

LONG load(std::string_view text, std::string* error, bool replace) {
    Tree parsed;
    if (auto err = parse_reg_text(text, parsed)) {
        if (error)
            *error = "line " + std::to_string(err->line) + ": " + err->message;
        return ERROR_REGISTRY_CORRUPT;
    }
    Session s(Session::kChange);
    if (s.status() != ERROR_SUCCESS)
        return s.status();
    for (int r = 0; r < kRootCount; ++r) {
        if (replace) {
            // Needs the stored root, so it must run before the move below overwrites it.
            carry_ids(s.tree().roots[r], parsed.roots[r]);
            s.tree().roots[r] = std::move(parsed.roots[r]);
        } else {
            merge(s.tree().roots[r], parsed.roots[r]);
        }
    }
    return s.commit();
}

} // namespace

LONG import_reg_text(std::string_view text, std::string* error) {
    return load(text, error, false);
}

LONG replace_with_reg_text(std::string_view text, std::string* error) {
    return load(text, error, true);
}

LONG export_reg_text(std::string& out) {
    Session s(Session::kRead);
    if (s.status() != ERROR_SUCCESS)
        return s.status();
    out = write_reg_text(s.tree());
    return ERROR_SUCCESS;
}

} // namespace winsim::registry
