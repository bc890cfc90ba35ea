/*
 * Entry point of the test binary: the registered children fill a name table before main, which
 * runs one of them when the first argument names it, and otherwise hands over to the tests.
 */
#include "support.h"
#include "support_detail.h"

#include <cstring>
#include <map>

namespace testsupport {
namespace {

// A local static, so registrars running during static initialization find it constructed.
std::map<std::string, ChildFn>& children() {
    static std::map<std::string, ChildFn> m;
    return m;
}

} // namespace

ChildRegistrar::ChildRegistrar(const char* name, ChildFn fn) {
    children()[name] = fn;
}

} // namespace testsupport

int main(int argc, char** argv) {
    using testsupport::detail::kChildFlag;
    if (argc >= 2 && std::strncmp(argv[1], kChildFlag, std::strlen(kChildFlag)) == 0) {
        std::string name = argv[1] + std::strlen(kChildFlag);
        auto it = testsupport::children().find(name);
        if (it == testsupport::children().end())
            return 126;
        return it->second(std::vector<std::string>(argv + 2, argv + argc));
    }
    return testsupport::detail::run_tests(argc, argv);
}
