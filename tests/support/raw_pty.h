#pragma once
// A pseudo-terminal pair standing in for a serial cable: the slave end in raw mode, as the
// program under test sets up its line, and the master end played by the test.
#include <pty.h>
#include <termios.h>

#include <string>

namespace fwtest {

// Opens a pair with the slave in raw mode; returns the slave's path, or "" when no pair could
// be opened.
inline std::string open_raw_pty(int& master, int& slave)
{
    char name[128];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0)
        return "";
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    return name;
}

}  // namespace fwtest
