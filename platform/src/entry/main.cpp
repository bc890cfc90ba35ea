// main() for programs written with wmain: hands over the arguments as UTF-16.
#include "platform/src/core/utf.h"
#include "platform/win32.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::u16string> args;
    for (int i = 0; i < argc; ++i)
        args.push_back(winsim::utf8_to_utf16(argv[i]));
    std::vector<WCHAR*> wargv;
    for (auto& a : args)
        wargv.push_back(a.data());
    wargv.push_back(nullptr);
    return wmain(argc, wargv.data());
}
