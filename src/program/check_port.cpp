/*
 * Runs the port check from the command line: it builds one request, prints each result line
 * flushed at once, and hands the work to the network or serial doctor.
 */
#include "program/check_port.h"

#include <cstdio>

#include "app/doctor/check_port.h"
#include "platform/network_line.h"
#include "platform/port_facts.h"

namespace corvid {

int runCheckPort(const std::string& port, std::optional<std::int32_t> baud, bool loopback,
                 SerialDevice& device) {
    SteadyDoctorClock clock;
    // The lambda keeps its own copy of the port name, so it stays valid whenever the doctor calls
    // it.
    const CheckRequest request{.port = port,
                               .baudRate = baud,
                               .loopback = loopback,
                               .deniedAdvice = deniedPortAdvice(),
                               .readLatencyTimer = [port] { return readLatencyTimer(port); }};
    const LineSink print = [](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    };
    // Only a serial port has its facts gathered; a line NetworkLine handles goes to the network
    // doctor without them.
    if (NetworkLine::handles(port)) {
        return runNetworkDoctor(request, device, clock, ListenTimes{}, print);
    }
    const PortFacts facts = gatherPortFacts(port);
    return runDoctor(request, facts, device, clock, ListenTimes{}, print);
}

}  // namespace corvid
