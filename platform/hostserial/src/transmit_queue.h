#pragma once
// The bytes on their way from the UART to the host device. The sender appends to one buffer; the
// I/O thread trades its sent buffer for it. Whoever holds the lock around a call holds it for a few
// instructions and never for a copy, so a sender never has to give up its processor to wait for
// it. It takes no lock of its own: the host serial binding holds its lock around every call.
#include <cstddef>
#include <cstdint>
#include <vector>

class TransmitQueue {
public:
    static constexpr size_t kCapacity = 65536;

    TransmitQueue() { filling_.reserve(kCapacity); }

    size_t queued() const { return filling_.size(); }
    size_t room() const { return kCapacity - filling_.size(); }
    bool empty() const { return filling_.empty(); }

    // False, and nothing queued, when full.
    bool push(uint8_t byte)
    {
        if (filling_.size() == kCapacity)
            return false;
        filling_.push_back(byte);
        return true;
    }

    // Everything queued, oldest first, goes to `out` in place of what it held; `out`'s buffer
    // takes the next bytes. Give it a buffer reserved for kCapacity bytes (as the queue's own is)
    // and nothing is ever allocated here.
    size_t take_all(std::vector<uint8_t>& out)
    {
        out.clear();
        out.swap(filling_);
        if (filling_.capacity() < kCapacity)
            filling_.reserve(kCapacity);
        return out.size();
    }

    // Drops everything queued; how many bytes that was.
    size_t clear()
    {
        const size_t n = filling_.size();
        filling_.clear();
        return n;
    }

private:
    std::vector<uint8_t> filling_;
};
