#pragma once

#include "transfer/curlconnection.h"

#include <memory>

struct curl_slist;

// FTP requests to one server, binary and passive. connectToHost and login
// are carried out together by one transfer that connects, reads the
// greeting and logs in; later retrievals reuse that control connection.
// With a proxy (not socks) the connection goes to the proxy, which is told
// the server in the user name: user@host, or user@host:port.
class FtpConnection : public CurlConnection
{
    Q_OBJECT

public:
    explicit FtpConnection(QObject *parent = nullptr);

    int connectToHost(const QString &host, quint16 port = 21);
    // An empty user logs in anonymously.
    int login(const QString &user = QString(), const QString &password = QString());

protected:
    QString setupTransfer(const Request &request) override;
    QString immediateResult(const Request &request) override;
    QString transferResult(const Request &request, int curlCode) override;

private:
    enum Tag { T_CONNECT = 1, T_LOGIN };

    struct CommandListDeleter {
        void operator()(curl_slist *list) const;
    };

    // Sent before each retrieval; see setupTransfer.
    std::unique_ptr<curl_slist, CommandListDeleter> firstCommand;
    QString host;
    quint16 port = 21;
    QString user;
    QString password;
    // The refusal of the login, reported by the login request.
    QString loginError;
};
