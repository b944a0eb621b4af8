#pragma once

class QLineEdit;
class QWidget;

// The form places the address field at a fixed width that cuts the last digit of a full
// address ("169.254.241.001") in common fonts. Widens the field to what a full address
// needs in its font and style, keeping its right edge, and takes the room from the widget on
// its left. The window keeps its size.
void fit_address_field(QLineEdit *field, QWidget *on_its_left);

// Gives an address field its mask and validator and puts the cursor at the start.
void install_address_validator(QLineEdit *edit);
