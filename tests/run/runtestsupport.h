#pragma once

// Requests, products and mirrors shared by the run tests.
#include "run/updaterequest.h"

#include <QString>

class NginxServer;
class QTcpServer;
class TestInstallation;
class TestProduct;

UpdateRequest requestFor(int version);

// A new updater and a file after it, over an installed updater that cannot
// be moved aside because the name for it is taken: installing asks.
bool blockTheUpdater(TestInstallation &inst, TestProduct &product);

// Version 7 of the product on the installation's only mirror, served by web.
bool publishAndServe(TestInstallation &inst, const TestProduct &product, NginxServer &web);

QString nobodyListens();

// A mirror that takes the connection and never answers: the download stays
// under way until it is cancelled.
QString silentMirror(QTcpServer &server);
