#include "address_validator.h"

#include <QLineEdit>
#include <QRegExp>
#include <QRegExpValidator>
#include <QStringList>

QString address_pattern()
{
    const QString octet = "(([ 0]+)|([ 0]*[0-9] *)|([0-9][0-9] )|([ 0][0-9][0-9])|(1[0-9][0-9])|"
                          "([2][0-4][0-9])|(25[0-5]))";
    return "^" + octet + "." + octet + "." + octet + "." + octet + "$";
}

void install_address_validator(QLineEdit *edit)
{
    edit->setInputMask("000.000.000.000");
    edit->setValidator(
        new QRegExpValidator(QRegExp(address_pattern(), Qt::CaseSensitive, QRegExp::RegExp), edit));
    edit->setCursorPosition(0);
}

QString host_for_connection(const QString &address)
{
    const QStringList groups = address.trimmed().split('.');
    if (groups.size() != 4)
        return address;
    QStringList decimal;
    for (const QString &g : groups) {
        bool ok = false;
        const uint value = g.trimmed().toUInt(&ok, 10);
        if (!ok || value > 255)
            return address;
        decimal << QString::number(value);
    }
    return decimal.join('.');
}
