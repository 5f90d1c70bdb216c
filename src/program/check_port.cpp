#include "program/check_port.h"

#include <cstdio>

#include "core/doctor/check_port.h"
#include "platform/port_facts.h"

namespace corvid {

int runCheckPort(const std::string& port, std::optional<std::int32_t> baud, bool loopback,
                 SerialDevice& device) {
    const PortFacts facts = gatherPortFacts(port);
    SteadyDoctorClock clock;
    const CheckRequest request{.port = port, .baudRate = baud, .loopback = loopback};
    return runDoctor(request, facts, device, clock, ListenTimes{}, [](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    });
}

}  // namespace corvid
