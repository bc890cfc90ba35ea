#include "tools/cardctl/output.h"

#include <chrono>
#include <cstdio>
#include <iostream>

namespace cardctl {

void print_json(const nlohmann::json& j) {
    std::cout << j.dump() << std::endl;
}

std::string hex(uint32_t v, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", digits, v);
    return text;
}

long long wall_us() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::microseconds>(now).count();
}

std::string wall_time_text(long long us) {
    char text[40];
    std::snprintf(text, sizeof text, "(%lld.%06lld)", us / 1000000, us % 1000000);
    return text;
}

double seconds_now() {
    return static_cast<double>(wall_us()) / 1e6;
}

std::string number_list(const std::string& prefix, const std::vector<int>& numbers) {
    if (numbers.empty())
        return "-";
    bool run = true;
    for (size_t k = 1; k < numbers.size(); ++k)
        run = run && numbers[k] == numbers[k - 1] + 1;
    if (run)
        return numbers.size() == 1 ? prefix + std::to_string(numbers[0])
                                   : prefix + std::to_string(numbers.front()) + "-" + prefix +
                                         std::to_string(numbers.back());
    std::string s;
    for (int n : numbers)
        s += (s.empty() ? "" : ",") + prefix + std::to_string(n);
    return s;
}

} // namespace cardctl
