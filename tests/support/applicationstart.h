#pragma once

#include <functional>

// Runs the job once from the event loop of the next application object to be
// created (at once, queued, if one exists). For tests that call runUpdater,
// which builds its own application: e.g. find the window, check it, close it.
void runWhenApplicationRuns(std::function<void()> job);
