/*
 * Builds what several run tests need: a request, a product with a blocked updater, a served
 * mirror, and addresses that refuse or stall. Helpers that can fail return false or an empty
 * string, which the test has to check before it starts a run.
 */
#include "tests/run/runtestsupport.h"

#include "tests/fixtures/fixturesupport.h"
#include "tests/fixtures/nginxserver.h"
#include "tests/support/testinstallation.h"

#include <QTcpServer>

UpdateRequest requestFor(int version)
{
    UpdateRequest request;
    request.mode = UpdateRequest::Mode::Interactive;
    request.clientType = TestInstallation::clientType();
    request.version = version;
    return request;
}

bool blockTheUpdater(TestInstallation &inst, TestProduct &product)
{
    product.addPlain("bin", "update", "new updater");
    product.addPlain("bin", "zlast.bin", "last");
    return writeBytes(inst.installFile("update"), "old updater") &&
           writeBytes(inst.installFile("_old_update"), "older updater");
}

bool publishAndServe(TestInstallation &inst, const TestProduct &product, NginxServer &web)
{
    if (!product.publish(inst.mirror(), "7", TestInstallation::clientType()))
        return false;
    if (!web.start()) {
        qWarning("nginx: %s", qPrintable(web.errorString()));
        return false;
    }
    // Set last, so a failed publish or start leaves the mirror settings untouched.
    inst.setMirrors({web.baseUrl()});
    return true;
}

QString nobodyListens()
{
    return QString("http://127.0.0.1:%1/").arg(findFreePort());
}

QString silentMirror(QTcpServer &server)
{
    // With no port given the system picks a free one, which serverPort() then tells.
    if (!server.listen(QHostAddress::LocalHost))
        return QString();
    return QString("http://127.0.0.1:%1/").arg(server.serverPort());
}
