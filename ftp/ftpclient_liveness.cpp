// How the client tells whether the server is still there, from the session alone: the
// inactivity time-out of a running command, the longer wait for a device's confirmation after
// an upload's last byte, and TCP keep-alive on every connection.
#include "ftpclient.h"

#include <QLoggingCategory>
#include <QTcpSocket>
#include <QTimer>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

Q_DECLARE_LOGGING_CATEGORY(lcFtp)

void FtpClient::setPutConfirmTimeout(int minMs, qint64 bytesPerSecond)
{
    m_putConfirmMinMs = qMax(0, minMs);
    m_putConfirmRate = qMax<qint64>(0, bytesPerSecond);
}

// The quiet time allowed now: the time-out, or, once a put's last byte has gone and only the
// server's confirmation is missing, the longer wait for its write.
int FtpClient::inactivityLimit() const
{
    if (m_queue.isEmpty() || m_queue.first().kind != Put || m_step != StepTransfer || !m_putEnded ||
        !m_dataClosed || m_finalReply || m_putConfirmMinMs == 0)
        return m_timeoutMs;
    qint64 ms = m_putConfirmMinMs;
    if (m_putConfirmRate > 0)
        ms = qMax(ms, m_bytesDone * 1000 / m_putConfirmRate);
    return int(qMin<qint64>(qMax<qint64>(ms, m_timeoutMs), 24LL * 3600 * 1000));
}

void FtpClient::setTimeout(int ms)
{
    m_timeoutMs = qMax(0, ms);
    m_idleTimer->stop();
    if (m_running)
        noteActivity();
}

// Only the time is noted; the timer, armed once per command, looks at it when it fires, so a
// stream of data chunks does not re-arm a timer for each.
void FtpClient::noteActivity()
{
    m_lastActivity.start();
    if (m_timeoutMs > 0 && m_running && !m_idleTimer->isActive())
        m_idleTimer->start(m_timeoutMs);
}

// The server still takes connections but says nothing: the command fails and the connection,
// out of step now, goes.
void FtpClient::onInactivity()
{
    if (!m_running || m_finishing || m_abortedRunning || m_queue.isEmpty())
        return;
    const qint64 quiet = m_lastActivity.elapsed();
    const int limit = inactivityLimit();
    if (quiet < limit) {
        m_idleTimer->start(int(qMin<qint64>(limit - quiet, m_timeoutMs)));
        return;
    }
    const Command kind = m_queue.first().kind;
    qCWarning(lcFtp) << "no reply and no data for" << limit << "ms, dropping the connection";
    dropDataSocket();
    const bool wasConnected = m_state != Unconnected;
    m_ctrl->blockSignals(true);
    m_ctrl->abort();
    m_ctrl->blockSignals(false);
    m_replies.clear();
    m_typeSent = -1;
    m_state = Unconnected;
    m_failure = NoResponse;
    // The reason comes first; the state change after it only confirms the end.
    finishCommand(true, TimedOut, failurePrefix(kind) + QStringLiteral("Server not responding"));
    if (wasConnected && m_state == Unconnected)
        emit stateChanged(Unconnected);
}

// A device that vanishes from the network while we wait (a long confirmation, a slow reply)
// is noticed by the connection itself within about half a minute, without another connection.
void FtpClient::keepAlive(QTcpSocket *socket)
{
    const qintptr fd = socket->socketDescriptor();
    if (fd < 0)
        return;
    const int on = 1;
    const int idle = 10;
    const int interval = 5;
    const int probes = 3;
    if (::setsockopt(int(fd), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
        ::setsockopt(int(fd), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
        ::setsockopt(int(fd), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
        ::setsockopt(int(fd), IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) != 0)
        qCDebug(lcFtp) << "cannot set TCP keep-alive";
}
