#pragma once

#include <QByteArray>
#include <QString>

#include <sys/types.h>

// The versions text that the version server answers with: fixed, or taken
// from a small file that is read again whenever it has changed. Not
// thread-safe: the server lets one thread at a time call refresh().
class VersionSource
{
public:
    void setText(const QByteArray &text) { answer = text; }
    void setFile(const QString &path);

    // Re-reads the file when it has changed since the last look. Returns a
    // line worth logging when something changed or went wrong, else empty;
    // the same problem is reported once, not at every look.
    QString refresh();

    // The text to answer with; empty while there is none.
    const QByteArray &text() const { return answer; }
    bool fromFile() const { return !path.isEmpty(); }

    // Why the text cannot be answered with; empty when it can.
    static QString checkText(const QByteArray &text);
    // The first line of a versions file that is neither blank nor a comment;
    // `complete` tells whether its newline was there too.
    static QByteArray textOfFile(const QByteArray &content, bool *complete = nullptr);

private:
    struct Stamp {
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        long long modifiedNs = 0;
        long long changedNs = 0;
        bool operator==(const Stamp &other) const;
    };
    static Stamp stampOf(const QString &path);
    static Stamp stampOf(int fd);
    QString report(const QString &note);

    QString path;
    Stamp seen;
    bool looked = false;
    QString lastNote;
    QByteArray answer;
};
