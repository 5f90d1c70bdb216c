#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "core/protocol/serial_port.h"

namespace corvid::testing {

// A port that hands out a prepared byte stream as fast as it is asked for and only counts
// what is written. It allocates nothing, so it serves allocation checks and benchmarks.
class ReplayPort final : public SerialPort {
  public:
    void load(std::span<const std::uint8_t> stream) {
        input = stream;
        cursor = 0;
    }
    // Lets the next readAvailable call find nothing, as a quiet poll would.
    void quietOnce() { quiet = true; }

    bool isOpen() const override { return true; }
    std::size_t readAvailable(std::span<std::uint8_t> buf) override {
        if (quiet) {
            quiet = false;
            return 0;
        }
        return take(buf);
    }
    std::size_t readWithin(std::span<std::uint8_t> buf, std::chrono::milliseconds) override {
        return take(buf);
    }
    void write(std::span<const std::uint8_t> data) override {
        ++writes;
        bytesWritten += data.size();
        lastHead = {};
        std::copy_n(data.begin(), std::min(data.size(), lastHead.size()), lastHead.begin());
    }

    std::size_t remaining() const { return input.size() - cursor; }

    std::uint64_t writes = 0;
    std::uint64_t bytesWritten = 0;
    // The first ten bytes of the last write: the whole of a reply packet.
    std::array<std::uint8_t, 10> lastHead{};

  private:
    std::size_t take(std::span<std::uint8_t> buf) {
        const std::size_t n = std::min(buf.size(), input.size() - cursor);
        std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(cursor), n, buf.begin());
        cursor += n;
        return n;
    }

    std::span<const std::uint8_t> input;
    std::size_t cursor = 0;
    bool quiet = false;
};

}  // namespace corvid::testing
