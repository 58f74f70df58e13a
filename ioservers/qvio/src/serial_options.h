// Port settings of the RS-232 object: read from a connection name's options and applied to an
// open serial session.
#pragma once

#include <string>

#include "vorn_data.h"

namespace qvio {

// Reads "BAUD", "PARITY", "SIZE", "STOP", "HANDSHAKE" and "DUPLEX" from the options after the
// name's first "::" into the record's settings; a keyword that is absent or has a value not in
// its list leaves its setting as it was. Works on a copy of the name and gives the part the
// library sees: the upper-cased text before the first "::".
std::string ParseSerialOptions(const std::string& name, VornData& data);

// Sends every setting of the record to the session with iserialctrl, in a fixed order (rate,
// parity, stop bits, handshake, data bits, duplex); a setting outside its list sends nothing.
void ApplySerialOptions(const VornData& data, INST session);

}  // namespace qvio
