#pragma once
// The line on the comm kit (fwriterk): the kit owns the UART, its interrupt and 1050-byte
// buffers each way; the line operations are single calls on the one open port.
#include "commkit/commkit.h"
#include "line/rsintv.h"

extern PORT* com_port;  // the open line, set by pc_v_rsinit
