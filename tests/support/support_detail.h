// What the two systems' halves of the test support share. Internal.
#pragma once

namespace testsupport::detail {

// The argument that makes the test binary run a child function: "--test-child=NAME".
inline constexpr const char* kChildFlag = "--test-child=";

// Runs the tests of the binary; the exit code of main.
int run_tests(int argc, char** argv);

} // namespace testsupport::detail
