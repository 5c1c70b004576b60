#pragma once

// The whole program: start-up, command line, window or unattended run, and
// the event loop. Returns the exit code (see ExitCode and "update --help").
int runUpdater(int argc, char **argv);
