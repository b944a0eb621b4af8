#pragma once

// The scripted server of the client's fault suites: the plumbing of a session answered, the
// transfers played by the test.

#include "scripted_ftp_server.h"

#include <QByteArray>
#include <QList>

#include <functional>

namespace client_script {

inline const char *const kScriptedAddress = "127.0.60.15";
constexpr int kTimeoutMs = 400;

// Answers the plumbing of a session (login, TYPE, PASV, QUIT); `transfer` plays LIST, RETR and
// STOR; `other` may take any command first and returns whether it did.
inline void script(ScriptedFtpServer &srv, std::function<void(const QByteArray &)> transfer,
                   std::function<bool(const QByteArray &)> other = nullptr)
{
    srv.onCommand = [&srv, transfer, other](const QByteArray &cmd) {
        if (other && other(cmd))
            return;
        if (cmd.startsWith("USER"))
            srv.reply("230 in");
        else if (cmd.startsWith("TYPE") || cmd.startsWith("CWD"))
            srv.reply("200 ok");
        else if (cmd.startsWith("PASV"))
            srv.replyPasv();
        else if (cmd.startsWith("LIST") || cmd.startsWith("RETR") || cmd.startsWith("STOR"))
            transfer(cmd);
        else if (cmd.startsWith("QUIT"))
            srv.reply("221 bye");
        else
            srv.reply("502 not here");
    };
}

inline int countOf(const QList<QByteArray> &commands, const QByteArray &verb)
{
    int n = 0;
    for (const QByteArray &c : commands)
        n += c.startsWith(verb) ? 1 : 0;
    return n;
}

} // namespace client_script
