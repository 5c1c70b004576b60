#pragma once

#include "app/commandlineoptions.h"
#include "app/latestversionlookup.h"

#include <QString>

// Looks up the latest version for a command line that left it open, once
// per lookup it names until one gives a decimal version (see
// LatestVersionLookup); how it was chosen goes into the request's notes.
// Returns an empty text when the request is complete, else the translated
// refusal, which names the sources asked when none answered.
QString completeFromVersionServer(CommandLine *line,
                                  const LatestVersionLookup::Sources &sources = {});
