#pragma once

// The whole program: start-up, command line, window and event loop.
// Returns the exit code (0 window closed, 1 refused command line,
// 2 cancelled unattended download).
int runUpdater(int argc, char **argv);
