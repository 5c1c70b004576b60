#pragma once

// The updater's exit codes, as scripts see them.
enum class ExitCode {
    // The update finished, or the window was closed.
    Done = 0,
    // The command line was refused, another update runs, or no display.
    Refused = 1,
    // Unattended: the download was cancelled or could not start. In any
    // mode: the installation cannot be written (no lock can be made).
    Cancelled = 2,
    // Unattended: installing failed.
    Failed = 3,
    // Unattended: no mirror served a list that verifies against the trusted
    // keys, or a file failed its check on every mirror.
    RefusedForSafety = 4,
};

constexpr int exitCodeValue(ExitCode code)
{
    return static_cast<int>(code);
}
