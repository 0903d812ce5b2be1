/*
 * Reading a fuzzer's input as a stream of small fields: bytes, little-endian
 * lengths and byte strings, each shorter when the input runs out.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class fuzz_input {
  public:
    fuzz_input(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return at_ == size_; }
    size_t left() const { return size_ - at_; }

    uint8_t byte() { return empty() ? 0 : data_[at_++]; }

    /* Two bytes, little-endian. */
    uint16_t u16()
    {
        uint16_t low = byte();
        return static_cast<uint16_t>(low | (byte() << 8));
    }

    /* Up to length bytes; the pointer stays valid as long as the input. */
    const uint8_t *take(size_t length, size_t *taken)
    {
        *taken = length < left() ? length : left();
        const uint8_t *start = data_ + at_;
        at_ += *taken;
        return start;
    }

    /* The bytes up to the next NUL (dropped) or the end of the input. */
    std::string text()
    {
        std::string out;
        while (!empty()) {
            char c = static_cast<char>(data_[at_++]);
            if (c == '\0')
                break;
            out += c;
        }
        return out;
    }

  private:
    const uint8_t *data_;
    size_t size_;
    size_t at_ = 0;
};
