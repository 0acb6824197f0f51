#pragma once
// A pseudo-terminal pair standing in for the cable and the target: the program's COM1 is the
// slave (through FWRITER_COM1), the test plays the far end on the master.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/wait.h"

namespace linetest {

using namespace std::chrono_literals;

class PtyPeer {
public:
    PtyPeer();   // opens the pair (slave raw) and points FWRITER_COM1 at the slave
    ~PtyPeer();
    PtyPeer(const PtyPeer&) = delete;
    PtyPeer& operator=(const PtyPeer&) = delete;

    const std::string& slave_path() const { return slave_path_; }
    int slave_fd() const { return slave_; }
    int master_fd() const { return master_; }

    void send(const std::vector<uint8_t>& bytes);
    // Reads what arrives until `count` bytes are in or `timeout` passes.
    std::vector<uint8_t> receive(size_t count, std::chrono::milliseconds timeout);
    // Reads whatever arrives within `quiet` of the last byte.
    std::vector<uint8_t> drain(std::chrono::milliseconds quiet);
    // Closes both ends, as when the far end goes away with its device (a USB adapter pulled out).
    void hang_up();

private:
    int master_ = -1;
    int slave_ = -1;
    std::string slave_path_;
};

using fwtest::wait_until;

// A temporary file name, removed by the destructor.
struct TempPath {
    TempPath();
    ~TempPath();
    std::string read() const;
    std::string path;
};

}  // namespace linetest
