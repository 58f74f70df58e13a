// The text of one event line, apart from where it goes.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace eventlog {

// Client text must not be able to start a line of its own: CR, LF, TAB, the other
// characters below 0x20 and DEL become "\r", "\n", "\t" and "\xNN".
std::string escape_controls(std::string_view text);

// "<PRI>Mmm dd hh:mm:ss source: [0xIIIIIIII] text" (RFC 3164, facility user, local time).
std::string format_line(std::string_view source, int type, uint32_t event_id, std::string_view text,
                        std::time_t when);

// Sends one line as a datagram to the syslog socket at socket_path; true when sent.
bool send_to_syslog(const char* socket_path, const std::string& line);

}  // namespace eventlog
