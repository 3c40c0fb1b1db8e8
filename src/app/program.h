#pragma once

#include <iosfwd>

namespace kiv {

// --hash-password: reads one line from AIn (without echo at a terminal) and
// writes its password hash to AOut. Answers the exit code: 0, or 2 for an
// empty password.
int PrintPasswordHash(std::istream& AIn, std::ostream& AOut, std::ostream& AErr);

// The whole kiv-server program: options, then the window or the headless mode.
// Answers the exit code: 0, 1 for a failed headless start, 2 for wrong options.
int RunKivServer(int argc, char** argv);

}  // namespace kiv
