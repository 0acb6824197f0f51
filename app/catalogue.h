#pragma once
// The message catalogue: for each code its colour change, its lines and its closing step,
// in the three wordings of the deliverables.
#include <cstdint>

#include "app/message_codes.h"
#include "variants/variant_kinds.h"

enum class Value : uint8_t { none, filename, editfile, fullchk, fullchksum, address_line };
enum class Closing : uint8_t { none, esc_wait, end_return };

struct MessageLine {
    const char* text;  // one printf format taking at most the one value; null for the address line
    Value value;
};

struct Message {
    bool set_colour;  // the deliverable's status colour before the lines
    MessageLine lines[4];
    uint8_t line_count;  // 0: the code is not used and prints nothing
    Closing closing;
};

// The catalogue holds codes 0 to the last; 1 is the menu.
inline constexpr int kCodes = code_number(MessageCode::esc_at_write_file_name) + 1;

extern const Message kMessagesCurrent[kCodes];
extern const Message kMessagesOlderTU[kCodes];
extern const Message kMessagesOlderHH[kCodes];

// One line of a message as crt shows it, its value filled in (code page 932 text).
inline constexpr int kMessageLineSize = 256;
void format_message_line(const MessageLine& line, char (&out)[kMessageLineSize]);

inline constexpr const char* kAddressLineCurrent = " --- transfering sector address = %lx H\n";
inline constexpr const char* kAddressLineOlder = "transfering sector address = %lx H\n";

constexpr const Message* catalogue_for(Wording wording)
{
    switch (wording) {
    case Wording::older_tu: return kMessagesOlderTU;
    case Wording::older_hh: return kMessagesOlderHH;
    case Wording::current: break;
    }
    return kMessagesCurrent;
}
