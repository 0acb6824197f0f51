#include "line/line_state.h"

int32_t BAUDRATE;
int16_t PARITY;
float STOPBIT;
int16_t BITLENGTH;
// 1 from the start: a tick that runs before the application's entry defaults sends nothing.
std::atomic<int16_t> DEF{1};
