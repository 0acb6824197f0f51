#pragma once
// The line as the program opens and closes it: its start wires COM1 to the host device, then the
// line driver opens the line; at its end the driver closes the line and COM1 is let go.
#include "line/rsintv.h"
#include "platform/wiring.h"

namespace linetest {

inline void open_line()
{
    com1_open();
    pc_v_rsinit();
}

inline void close_line()
{
    pc_v_rsstop();
    com1_close();
}

}  // namespace linetest
