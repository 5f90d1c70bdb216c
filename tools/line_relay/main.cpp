// corvid-line-relay: a serial cable between two pseudo-terminals, running at a real line's
// speed, so a server and a controller on one machine see the timing of a real line.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli/command_words.h"
#include "paced_relay.h"
#include "platform/posix/pseudo_terminal.h"
#include "relay_options.h"

namespace {

// Set from the signal handler and polled by runRelay's loop, which wakes at least every 50 ms to
// look at it.
std::atomic<bool> stopRequested{false};

// Only sets the flag, so runRelay returns with an empty problem and the program exits 0.
void onStopSignal(int) {
    stopRequested = true;
}

// Printed on standard output for --help and on standard error after a refused command line.
constexpr const char* kUsage =
    "Usage: corvid-line-relay [--baud RATE | --unpaced] [--chunk BYTES] [--adapter-latency MS]\n"
    "\n"
    "Makes two pseudo-terminals, prints their paths, and copies bytes between them both ways\n"
    "at the line's rate (ten bits a byte, each direction on its own) until SIGINT or SIGTERM.\n"
    "Start corvid-server on the \"server side\" and a controller on the \"controller side\".\n"
    "\n"
    "  --baud RATE     the line's rate in bits a second (default 403200)\n"
    "  --unpaced       copy as fast as the pseudo-terminals go\n"
    "  --chunk BYTES   hand arrived bytes on at the latest every BYTES bytes (default 16,\n"
    "                  1 to 4096); the last byte of a burst goes on as soon as it arrives\n"
    "  --adapter-latency MS\n"
    "                  a USB serial adapter on the server's side with this latency timer\n"
    "                  (1 to 255 ms; 16 is the usual default, 1 the shortest): bytes towards\n"
    "                  the server wait until 62 have gathered or the timer runs out, and both\n"
    "                  ways move only at the bus's 1 ms frames\n";

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const corvid::ParsedRelayOptions parsed = corvid::parseRelayOptions(args);
    // Checked first: a help request comes back with no options.
    if (parsed.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (!parsed.options) {
        // cli::refuse's return value becomes the exit status, and the usage follows on standard
        // error.
        const int code = corvid::cli::refuse("corvid-line-relay", parsed.error);
        std::fputs(kUsage, stderr);
        return code;
    }
    const corvid::RelayOptions& options = *parsed.options;

#ifdef __linux__
    // Wake-ups on time to the microsecond, not the default 50 us slack.
    ::prctl(PR_SET_TIMERSLACK, 1000UL);
#endif
    // Zero-initialised: an empty mask and no SA_RESTART, so a signal interrupts ppoll with EINTR,
    // which runRelay does not treat as a failure, and its loop then sees the flag.
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);

    // The relay works the leaders and keeps the followers open, so the programs on them may
    // come and go without the line hanging up.
    const corvid::PseudoTerminal::Options leaders{.nonBlockingLeader = true};
    // The controller's leader goes in as runRelay's `a` and the server's as `b`, the end that sits
    // behind the USB adapter when one is modelled.
    const corvid::PseudoTerminal controller(leaders);
    const corvid::PseudoTerminal server(leaders);
    // Both pseudo-terminals are checked before any path is printed; either failing exits 1.
    for (const corvid::PseudoTerminal* pty : {&controller, &server}) {
        if (!pty->ok()) {
            std::fprintf(stderr, "corvid-line-relay: cannot make a pseudo-terminal: %s\n",
                         pty->error().c_str());
            return 1;
        }
    }
    if (options.paced) {
        std::printf("corvid-line-relay: %d baud, 10 bits a byte, in chunks of at most %zu bytes\n",
                    options.baudRate, options.chunkBytes);
        if (options.adapterLatency) {
            std::printf(
                "corvid-line-relay: a USB adapter on the server side, latency timer %d ms, "
                "packets of 62 bytes, 1 ms frames\n",
                static_cast<int>(options.adapterLatency->count()));
        }
    } else {
        std::printf("corvid-line-relay: unpaced\n");
    }
    // The follower paths are the ones the server and the controller open; the relay itself only
    // uses the leaders.
    std::printf("controller side: %s\nserver side: %s\n", controller.followerPath().c_str(),
                server.followerPath().c_str());
    // Flushed because standard output may be a pipe and fully buffered, and the paths must be
    // readable before the relay blocks in its loop.
    std::fflush(stdout);

    // Blocks until a signal sets the flag or an end fails.
    const std::string problem =
        corvid::runRelay(controller.leaderFd(), server.leaderFd(), options, stopRequested);
    // A non-empty text means a read, write or poll failed, or an end closed.
    if (!problem.empty()) {
        std::fprintf(stderr, "corvid-line-relay: %s\n", problem.c_str());
        return 1;
    }
    return 0;
}
