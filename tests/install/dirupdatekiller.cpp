// Runs one DirectoryUpdate and kills itself with SIGKILL at the n-th time a
// given step is reached: what a power cut or `kill -9` does to an install.
// Usage: dirupdatekiller SOURCE PRODUCT_INI TARGET STEP N
#include "install/directoryupdate.h"

#include <QCoreApplication>
#include <QMetaEnum>

#include <csignal>
#include <cstdio>

namespace
{

class KilledUpdate : public DirectoryUpdate
{
public:
    KilledUpdate(Step step, int n) : killAt(step), remaining(n) {}

protected:
    void stepReached(Step step, const QString &) override
    {
        if (step == killAt && --remaining == 0)
            std::raise(SIGKILL);
    }

private:
    Step killAt;
    int remaining;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 6)
        return 64;
    bool known = false;
    const int step = QMetaEnum::fromType<DirectoryUpdate::Step>().keyToValue(
        args.at(4).toLatin1().constData(), &known);
    if (!known)
        return 64;
    KilledUpdate update(DirectoryUpdate::Step(step), args.at(5).toInt());
    const bool read = update.updateContent(nullptr, args.at(1), args.at(2), args.at(3));
    std::printf("not killed: %d failed\n", update.failedCount());
    return read ? 0 : 1;
}
