#pragma once

// A tiny FTP server whose replies a test writes by hand, for the corner cases real servers only
// show now and then: data before the preliminary reply, the final reply before the data
// connection closes, multi-line replies, a PASV reply naming another host, a dying server.

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <functional>

class ScriptedFtpServer : public QObject
{
    Q_OBJECT
public:
    // Called for each command line received (without CR LF).
    std::function<void(const QByteArray &)> onCommand;

    bool listen(const QHostAddress &addr, quint16 port = 0)
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this]() {
            m_ctrl = m_server.nextPendingConnection();
            connect(m_ctrl, &QTcpSocket::readyRead, this, [this]() {
                while (m_ctrl && m_ctrl->canReadLine()) {
                    QByteArray line = m_ctrl->readLine();
                    line.chop(line.endsWith("\r\n") ? 2 : 1);
                    commands << line;
                    if (onCommand)
                        onCommand(line);
                }
            });
            m_ctrl->write(greeting);
        });
        connect(&m_dataServer, &QTcpServer::newConnection, this, [this]() {
            m_data = m_dataServer.nextPendingConnection();
            runWhenDataReady();
        });
        return m_server.listen(addr, port) && m_dataServer.listen(addr);
    }

    quint16 port() const { return m_server.serverPort(); }

    void reply(const QByteArray &text) { m_ctrl->write(text + "\r\n"); }

    // The PASV answer names 10.1.2.3: the client must use the control connection's peer.
    void replyPasv()
    {
        const quint16 p = m_dataServer.serverPort();
        reply("227 Entering Passive Mode (10,1,2,3," + QByteArray::number(p / 256) + "," +
              QByteArray::number(p % 256) + ")");
    }

    // Runs `steps` once the client's data connection is there.
    void withData(std::function<void()> steps)
    {
        m_pending = std::move(steps);
        runWhenDataReady();
    }

    void sendData(const QByteArray &bytes) { m_data->write(bytes); }
    void closeData()
    {
        m_data->disconnectFromHost();
        m_data = nullptr;
    }
    // All of a transfer on the open data connection, then its final reply.
    void sendAllData(const QByteArray &bytes)
    {
        sendData(bytes);
        closeData();
        reply("226 done");
    }
    // The data connection reset, the control connection kept (a transfer the server aborts).
    void abortData()
    {
        if (m_data)
            m_data->abort();
        m_data = nullptr;
    }
    // New connections are refused from now on; the open ones stay as they are.
    void stopListening() { m_server.close(); }

    void dropEverything()
    {
        if (m_data)
            m_data->abort();
        m_data = nullptr;
        m_ctrl->abort();
        m_ctrl = nullptr;
        m_server.close();
    }

    QByteArray greeting = "220 ready\r\n";
    QList<QByteArray> commands;

private:
    void runWhenDataReady()
    {
        if (m_data && m_pending) {
            auto steps = std::move(m_pending);
            m_pending = nullptr;
            steps();
        }
    }

    QTcpServer m_server;
    QTcpServer m_dataServer;
    QTcpSocket *m_ctrl = nullptr;
    QTcpSocket *m_data = nullptr;
    std::function<void()> m_pending;
};
