/*
 * Limits a line edit to dotted IPv4 text through an input mask and a regular-expression validator.
 */
#include "address_validator.h"

#include <QLineEdit>
#include <QRegExp>
#include <QRegExpValidator>

QString address_pattern()
{
    // Blanks left in the mask count as spaces, so "1  " and " 12" both match.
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
