// The registry file parser with any bytes: a text it accepts is written back and read
// again to the same text, so what is stored survives the next process's load.
#include "platform/src/registry/tree.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace winsim::registry;
    Tree tree;
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (parse_reg_text(bytes, tree))
        return 0;
    std::string written = write_reg_text(tree);
    Tree again;
    if (auto error = parse_reg_text(written, again)) {
        std::fprintf(stderr, "written text fails to parse at line %d: %s\n", error->line,
                     error->message.c_str());
        std::abort();
    }
    if (write_reg_text(again) != written) {
        std::fprintf(stderr, "the text changes when read back\n");
        std::abort();
    }
    return 0;
}
