#pragma once

#include <QString>

class QLineEdit;

// The pattern that accepts a dotted IPv4 address typed into the "000.000.000.000" mask;
// blanks of the mask stand for missing digits.
QString address_pattern();

// Gives an address field its mask and validator and puts the cursor at the start.
void install_address_validator(QLineEdit *edit);
