/*
 * Runs the minisign program for key generation, signing and verifying. The public functions build
 * argument lists, and run starts the process, feeds it the password lines and reduces the outcome
 * to a bool. The key files on disk connect the calls: sign reads the secret key file and verify
 * the public one, so generate comes first.
 */
#include "tests/support/minisigntool.h"

#include <QFile>
#include <QProcess>

namespace MinisignTool
{

namespace
{

// When the process does not start within 10 seconds, *output is left as it was. Otherwise it holds
// standard output and standard error merged, also after a failure.
bool run(const QStringList &arguments, const QByteArray &input, QString *output = nullptr)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("minisign"), arguments);
    if (!process.waitForStarted(10000))
        return false;
    process.write(input);
    // With the channel closed, a process that reads more input than it was given sees the end of
    // it instead of waiting.
    process.closeWriteChannel();
    // Deriving a password's key takes a few seconds and 1 GiB.
    const bool finished = process.waitForFinished(120000);
    if (output)
        *output = QString::fromUtf8(process.readAll());
    return finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// One line per prompt: "pw" and 2 give "pw\npw\n". An empty password gives bare line ends.
QByteArray passwordInput(const QByteArray &password, int times)
{
    QByteArray input;
    for (int i = 0; i < times; ++i)
        input += password + '\n';
    return input;
}

} // namespace

KeyPair generate(const QString &directory, const QString &name, const QByteArray &password)
{
    KeyPair pair;
    pair.publicKeyFile = directory + QLatin1Char('/') + name + QLatin1String(".pub");
    pair.secretKeyFile = directory + QLatin1Char('/') + name + QLatin1String(".key");
    QStringList arguments = {QStringLiteral("-G"), QStringLiteral("-f"), QStringLiteral("-p"),
                             pair.publicKeyFile,   QStringLiteral("-s"), pair.secretKeyFile};
    if (password.isEmpty())
        arguments << QStringLiteral("-W");
    // Two lines, for the password and its repetition. On this and the later early returns the file
    // paths are filled in but publicKey is still empty, which is how a caller sees the failure.
    if (!run(arguments, passwordInput(password, 2)))
        return pair;
    QFile file(pair.publicKeyFile);
    if (!file.open(QIODevice::ReadOnly))
        return pair;
    const QList<QByteArray> lines = file.readAll().split('\n');
    if (lines.size() < 2)
        return pair;
    // The key ID is the last word of the comment line: a line ending in "public key 12AB" gives
    // "12AB". The key itself is on the second line.
    pair.keyId = QString::fromLatin1(lines.at(0).split(' ').constLast().trimmed());
    pair.publicKey = lines.at(1).trimmed();
    return pair;
}

bool sign(const KeyPair &key, const QString &file, const QString &signatureFile,
          const QString &trustedComment, bool legacy, const QByteArray &password)
{
    QStringList arguments = {QStringLiteral("-S"),
                             QStringLiteral("-s"),
                             key.secretKeyFile,
                             QStringLiteral("-m"),
                             file,
                             QStringLiteral("-x"),
                             signatureFile,
                             QStringLiteral("-t"),
                             trustedComment};
    if (legacy)
        arguments << QStringLiteral("-l");
    return run(arguments, passwordInput(password, 1));
}

bool verify(const KeyPair &key, const QString &file, const QString &signatureFile, QString *output)
{
    return run({QStringLiteral("-V"), QStringLiteral("-p"), key.publicKeyFile, QStringLiteral("-m"),
                file, QStringLiteral("-x"), signatureFile},
               {}, output);
}

} // namespace MinisignTool
