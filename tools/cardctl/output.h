// How cardctl prints: JSON documents and lines, hex, times, and lists of numbered names.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace cardctl {

// One JSON document on a line of standard output, flushed (streams are read line by line).
void print_json(const nlohmann::json& j);

// `v` in upper-case hex, at least `digits` digits.
std::string hex(uint32_t v, int digits);

// Wall-clock time in microseconds since the epoch, and as "(seconds.microseconds)".
long long wall_us();
std::string wall_time_text(long long us);
double seconds_now();

// DI1-DI8 for a run of numbers, DI1,DI3 otherwise, "-" for none.
std::string number_list(const std::string& prefix, const std::vector<int>& numbers);

} // namespace cardctl
