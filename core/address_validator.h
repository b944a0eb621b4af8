#pragma once

#include <QString>

// The pattern that accepts a dotted IPv4 address typed into the "000.000.000.000" mask;
// blanks of the mask stand for missing digits.
QString address_pattern();

// The address as the network stack must see it. The mask invites leading zeros
// ("192.168.001.010"), which the resolver would read as octal (192.168.1.8): each group of a
// dotted IPv4 address is given in plain decimal; anything else is passed through unchanged.
QString host_for_connection(const QString &address);

// Why address is not the dotted IPv4 address of a device (empty when it is): four decimal
// groups of up to three digits, each 0 to 255, as the address field takes them (leading zeros
// and the blanks of its mask included), and an address one host can have: not 0.x.x.x, not a
// multicast, reserved or broadcast address (224 and over). Russian.
QString host_address_problem(const QString &address);
