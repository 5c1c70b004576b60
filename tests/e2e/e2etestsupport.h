#pragma once

// Files, trees and access logs for the e2e tests.
#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <sys/stat.h>

extern const QString clientType;
// What the updater and its run leave in the installation besides the product.
extern const QStringList ownFiles;

QByteArray readAll(const QString &path);
bool writeFile(const QString &path, const QByteArray &data);

// Relative path -> MD5 of every file below dir, except the names given.
QMap<QString, QByteArray> treeOf(const QString &dir, const QStringList &except = {});

mode_t modeOf(const QString &path);

// Access log lines of completed transfers of files (the list left out):
// "/7/files/a.bin" for each whole 200 reply.
QStringList wholeFiles(const QStringList &logLines, const QMap<QString, qint64> &sizes);

QStringList requestedFiles(const QStringList &logLines);
