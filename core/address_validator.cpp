/*
 * Checks masked IPv4 text by pattern and, separately, rewrites its four groups without padding.
 */
#include "address_validator.h"

#include <QStringList>

QString address_pattern()
{
    const QString octet = "(([ 0]+)|([ 0]*[0-9] *)|([0-9][0-9] )|([ 0][0-9][0-9])|(1[0-9][0-9])|"
                          "([2][0-4][0-9])|(25[0-5]))";
    return "^" + octet + "." + octet + "." + octet + "." + octet + "$";
}

QString host_for_connection(const QString &address)
{
    const QStringList groups = address.trimmed().split('.');
    if (groups.size() != 4)
        return address;
    QStringList decimal;
    for (const QString &g : groups) {
        bool ok = false;
        // Explicit base 10 turns "010" into 10; base 0 would read octal 8.
        const uint value = g.trimmed().toUInt(&ok, 10);
        // An all-blank group matches the pattern but fails here, returning the address unchanged.
        if (!ok || value > 255)
            return address;
        decimal << QString::number(value);
    }
    return decimal.join('.');
}
