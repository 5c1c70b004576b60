#pragma once

#include "app/commandlineoptions.h"

#include <QString>

#include <functional>

// Asks the version server for the version a command line left open, once
// per lookup it names until one gives a decimal version. A query without a
// reply is reported to warn (translated text) and the fallback version text
// is taken instead. Returns an empty text when the request is complete,
// else the translated refusal.
QString completeFromVersionServer(CommandLine *line, const QString &fallback,
                                  const std::function<void(const QString &)> &warn);
