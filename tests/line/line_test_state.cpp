// The application's settings that the line reads, for test programs without the application.
#include "line/line_state.h"

int32_t BAUDRATE = 9600;
int16_t PARITY = 0;
float STOPBIT = 1;
int16_t BITLENGTH = 3;
std::atomic<int16_t> DEF{1};
