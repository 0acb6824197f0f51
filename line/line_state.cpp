#include "line/line_state.h"

int32_t BAUDRATE;
int16_t PARITY;
float STOPBIT;
int16_t BITLENGTH;
// 1 from the start: a tick that runs before the application's entry defaults sends nothing.
std::atomic<int16_t> DEF{1};

namespace {
constexpr int kFewestDataBits = 5;      // the 8250's word-length code 0
constexpr int16_t kEvenParityBits = 3;  // parity enable and even parity select
}  // namespace

void line_take_parameters(const LineParameters& given, bool word_length_coded)
{
    BAUDRATE = given.bits_per_second;
    PARITY = given.parity == Parity::even ? kEvenParityBits : static_cast<int16_t>(given.parity);
    STOPBIT = given.stop_bits;
    BITLENGTH = static_cast<int16_t>(word_length_coded ? given.data_bits - kFewestDataBits : given.data_bits);
}
