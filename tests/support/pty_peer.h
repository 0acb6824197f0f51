#pragma once
// The far end of a serial line played by a test: a pseudo-terminal pair whose slave the program
// under test opens as its line, or an existing device (another program's pseudo-terminal) that
// the test opens as its own end. The test's end is in raw mode and never blocks.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fwtest {

// n bytes that do not repeat for 256 * 7 bytes and change their step every 256, so that a byte
// lost, doubled or out of order in a stream shows where it happened.
inline std::vector<uint8_t> pattern_bytes(size_t n)
{
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + i / 256);
    return bytes;
}

using Bytes = std::vector<std::uint8_t>;

class PtyPeer {
public:
    // Who opens the slave of a new pair.
    enum Wiring {
        unwired,  // the test passes path() to the program (FWRITER_COM1 of a started process)
        com1,     // this process's own COM1: FWRITER_COM1 is set to path()
    };
    // A new pair, slave in raw mode: the test has the master, path() is the slave.
    explicit PtyPeer(Wiring wiring = unwired);
    // An existing device opened as the test's end (raw mode), e.g. the line fwtarget serves.
    explicit PtyPeer(const std::string& device);
    // An open descriptor taken over as the test's end (raw mode), e.g. a master the test made.
    explicit PtyPeer(int fd);
    ~PtyPeer();
    PtyPeer(const PtyPeer&) = delete;
    PtyPeer& operator=(const PtyPeer&) = delete;

    const std::string& path() const { return slave_path_; }  // "" unless a new pair
    int slave_fd() const { return slave_; }                  // -1 unless a new pair
    int fd() const { return fd_; }                           // the test's end

    // Sends every byte, waiting while the line takes none; throws when the line is gone.
    void send(const Bytes& bytes);
    void send(std::uint8_t byte) { send(Bytes{byte}); }
    // Reads until `count` bytes are in or `timeout` passes.
    Bytes receive(std::size_t count, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
    // Reads everything that arrives within `window`.
    Bytes receive_for(std::chrono::milliseconds window);
    // Reads until nothing arrives for `quiet`.
    Bytes drain(std::chrono::milliseconds quiet);
    // Sends `command` and reads a reply of `length` bytes.
    Bytes exchange(const Bytes& command, std::size_t length,
                   std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
    // Closes the test's end and the slave, as when the far end goes away with its device (a USB
    // adapter pulled out); the peer then sends and receives nothing.
    void hang_up();

    // From record() on, a thread reads everything that arrives and keeps each byte with its
    // arrival time (receive and drain then find nothing).
    struct Arrival {
        std::uint8_t byte;
        std::chrono::steady_clock::time_point at;
    };
    void record();
    std::vector<Arrival> arrivals() const;
    std::size_t count() const;
    bool wait_count(std::size_t n, std::chrono::milliseconds timeout) const;

private:
    void take_over(int fd);
    // One read of what waits (up to `most` bytes) after a poll of up to `wait`; false when
    // nothing came.
    bool read_some(Bytes& into, std::size_t most, std::chrono::milliseconds wait);
    void record_loop();
    void stop_recording();

    int fd_ = -1;
    int slave_ = -1;
    std::string slave_path_;
    bool stop_ = false;
    std::thread recorder_;
    mutable std::mutex mutex_;
    std::vector<Arrival> arrivals_;
    bool stopping() const;
};

}  // namespace fwtest
