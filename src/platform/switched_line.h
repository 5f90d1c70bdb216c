#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/protocol/serial_device.h"
#include "platform/network_line.h"

namespace corvid {

// The line a window or the console serves: the system's serial port `Port`, or for a "tcp:",
// "rfc2217:" or "listen:" name the network line. The name given to open() decides which; the
// systems differ only in how arrivals are watched, which the line that derives adds.
template <class Port>
class SwitchedLine : public SerialDevice {
  public:
    PortOpenResult open(const std::string& name, std::int32_t baudRate) override {
        close();
        networked = NetworkLine::handles(name);
        return active().open(name, baudRate);
    }
    // A network line's retry goes on where the last one left off; a port opens again.
    PortOpenResult reopen(const std::string& name, std::int32_t baudRate) override {
        if (!NetworkLine::handles(name)) {
            return open(name, baudRate);
        }
        serial.close();
        networked = true;
        return network.reopen(name, baudRate);
    }
    void close() override {
        serial.close();
        network.close();
    }
    bool lost() override { return active().lost(); }
    void setIdleLimit(std::chrono::seconds limit) override { network.setIdleLimit(limit); }
    void heardPacket() override { network.heardPacket(); }
    std::optional<std::chrono::milliseconds> dueIn() const override {
        return networked ? network.dueIn() : std::nullopt;
    }
    bool isOpen() const override { return active().isOpen(); }
    std::size_t readAvailable(std::span<std::uint8_t> buf) override {
        return active().readAvailable(buf);
    }
    std::size_t readWithin(std::span<std::uint8_t> buf,
                           std::chrono::milliseconds timeout) override {
        return active().readWithin(buf, timeout);
    }
    void write(std::span<const std::uint8_t> data) override { active().write(data); }

    // Lines for the operator from the network line (a connection taken, refused or gone).
    void setNotice(NetworkLine::Notice handler) { network.setNotice(std::move(handler)); }

  protected:
    SerialDevice& active() { return networked ? static_cast<SerialDevice&>(network) : serial; }
    const SerialDevice& active() const {
        return networked ? static_cast<const SerialDevice&>(network) : serial;
    }

    Port serial;
    NetworkLine network;
    bool networked = false;
};

}  // namespace corvid
