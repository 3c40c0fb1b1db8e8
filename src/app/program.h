#pragma once

namespace kiv {

// The whole kiv-server program: options, then the window or the headless mode.
// Answers the exit code: 0, 1 for a failed headless start, 2 for wrong options.
int RunKivServer(int argc, char** argv);

}  // namespace kiv
