#pragma once
// The bytes on their way from the UART to the host device: a plain ring. It takes no lock of its
// own; the host serial binding holds its lock around every call. The line carries at most about
// 11.5 Kbyte/s; a locked ring is thousands of times faster than that.
#include <cstddef>
#include <cstdint>
#include <cstring>

class TransmitQueue {
public:
    static constexpr size_t kCapacity = 65536;

    size_t queued() const { return count_; }
    size_t room() const { return kCapacity - count_; }
    bool empty() const { return count_ == 0; }

    // False, and nothing queued, when full.
    bool push(uint8_t byte)
    {
        if (count_ == kCapacity)
            return false;
        ring_[(head_ + count_) % kCapacity] = byte;
        ++count_;
        return true;
    }

    // Moves up to `max` of the oldest bytes to `out`; how many.
    size_t take(uint8_t* out, size_t max)
    {
        size_t n = count_ < max ? count_ : max;
        const size_t first = n < kCapacity - head_ ? n : kCapacity - head_;
        std::memcpy(out, ring_ + head_, first);
        std::memcpy(out + first, ring_, n - first);
        head_ = (head_ + n) % kCapacity;
        count_ -= n;
        return n;
    }

    // Drops everything queued; how many bytes that was.
    size_t clear()
    {
        const size_t n = count_;
        head_ = count_ = 0;
        return n;
    }

private:
    uint8_t ring_[kCapacity];
    size_t head_ = 0;
    size_t count_ = 0;
};
