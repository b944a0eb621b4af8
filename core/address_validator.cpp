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

QString host_address_problem(const QString &address)
{
    const QString form = "нужны четыре числа от 0 до 255 через точку, например 192.168.1.10";
    const QStringList groups = address.split('.');
    if (groups.size() != 4)
        return form;
    uint first = 0;
    for (int i = 0; i < groups.size(); ++i) {
        // The mask's blanks stand for missing digits.
        const QString digits = groups[i].trimmed();
        if (digits.isEmpty() || digits.size() > 3)
            return form;
        for (const QChar c : digits)
            if (c < '0' || c > '9')
                return form;
        const uint value = digits.toUInt();
        if (value > 255)
            return form;
        if (i == 0)
            first = value;
    }
    if (first == 0)
        return "адреса 0.x.x.x не принадлежат ни одному устройству";
    if (first >= 224 && first <= 239)
        return "это групповой адрес (224.x.x.x–239.x.x.x), а не адрес устройства";
    if (first >= 240)
        return "это зарезервированный или широковещательный адрес (240.x.x.x и выше), а не адрес "
               "устройства";
    return QString();
}
