// corvid-server --check-port, the real program on pseudo-terminals: the test plays the
// controller on the leader side (packets, garbage or silence), holds the port itself, or
// takes the permission away.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "core/protocol/packet.h"

namespace corvid {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

// The path of the server binary comes from a build-time definition.
const char* const kServer = CORVID_SERVER_BIN;

// Only the leader is held: a follower held open by the test would be a port in use.
class LeaderOnlyPty {
  public:
    // The follower path is set only when opening, granting and unlocking all succeed, so ok()
    // reports the whole setup.
    LeaderOnlyPty() {
        fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0 && grantpt(fd) == 0 && unlockpt(fd) == 0) {
            path = ptsname(fd);
        }
    }
    ~LeaderOnlyPty() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    LeaderOnlyPty(const LeaderOnlyPty&) = delete;
    LeaderOnlyPty& operator=(const LeaderOnlyPty&) = delete;

    // Tests check this before any use, because with an empty path there is nothing for the server
    // to open.
    bool ok() const { return !path.empty(); }
    int leader() const { return fd; }
    const std::string& followerPath() const { return path; }

  private:
    int fd = -1;
    std::string path;
};

// Writes `bytes` to the line every 50 ms until it goes. Errors while the port is closed
// between two opens are of no interest.
class Talker {
  public:
    // The bytes are moved into the thread. The jthread requests a stop and joins when the Talker
    // is destroyed, so writing ends when the object goes out of scope.
    Talker(int fd, std::vector<std::uint8_t> bytes)
        : thread([fd, bytes = std::move(bytes)](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  [[maybe_unused]] const ssize_t n = ::write(fd, bytes.data(), bytes.size());
                  std::this_thread::sleep_for(50ms);
              }
          }) {}

  private:
    std::jthread thread;
};

// The directory is named after the process id and the current test, so separate runs and separate
// tests keep their child logs apart.
std::filesystem::path logDir() {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() /
        ("corvid_check_port_" + std::to_string(getpid()) + "_" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    return dir;
}

struct Outcome {
    std::optional<int> exitCode;
    std::string out;
};

// The output and error text are joined so that searches find a message on either stream.
Outcome checkPort(const std::vector<std::string>& extra) {
    std::vector<std::string> argv{kServer, "--check-port"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ChildProcess child(argv, logDir());
    // The exit code is whatever wait() gives after at most 60 seconds, so a missing code shows up
    // as a failed comparison.
    const std::optional<int> code = child.wait(60s);
    return {code, child.out() + child.err()};
}

// Every test in the fixture depends on this probe of the help text; without the option, the tests
// are skipped instead of failing.
bool serverKnowsCheckPort() {
    ChildProcess help({kServer, "--help"}, logDir());
    help.wait(20s);
    return help.out().find("--check-port") != std::string::npos;
}

class CheckPortProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!serverKnowsCheckPort()) {
            GTEST_SKIP() << "corvid-server does not offer --check-port in this build; it "
                            "comes once runCheckPort is wired into its command line";
        }
    }
};

TEST_F(CheckPortProgram, HearsAControllerThatSpeaks) {
    LeaderOnlyPty pty;
    ASSERT_TRUE(pty.ok());
    const CommandPacket stat = CommandPacket::make("STAT", 1, 0);
    Talker controller(pty.leader(), std::vector<std::uint8_t>(stat.bytes.begin(), stat.bytes.end()));
    // 38400 is passed explicitly; on Linux the output must confirm that the driver accepted it.
    const Outcome run = checkPort({pty.followerPath(), "--baud", "38400"});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_NE(run.out.find("ok: the controller sends \"STAT\" every"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("drive 1"), std::string::npos) << run.out;
    // A pseudo-terminal has no low-latency mode; the check goes on and hears the controller.
    EXPECT_NE(run.out.find("note: asked the driver for its low-latency mode: refused ("),
              std::string::npos)
        << run.out;
#ifdef __linux__
    EXPECT_NE(run.out.find("ok: the driver set 38400 baud"), std::string::npos) << run.out;
#endif
    // A pseudo-terminal has no latency timer, so the server must not report one.
    EXPECT_EQ(run.out.find("latency timer"), std::string::npos) << "none found: " << run.out;
}

TEST_F(CheckPortProgram, GarbageAtEveryRateSaysSoAfterTryingThemAll) {
    LeaderOnlyPty pty;
    ASSERT_TRUE(pty.ok());
    // Bytes that never form a packet keep the line busy, so the server has to try every rate and
    // then report that none worked.
    Talker noise(pty.leader(), std::vector<std::uint8_t>(32, 0xFF));
    const Outcome run = checkPort({pty.followerPath()});
    EXPECT_EQ(run.exitCode, 1) << run.out;
    EXPECT_NE(run.out.find("no valid packet: the line is alive"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("note: at 9600 baud (9.6K)"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("No rate gives valid packets"), std::string::npos) << run.out;
}

TEST_F(CheckPortProgram, SilenceSaysWhatToCheck) {
    LeaderOnlyPty pty;
    ASSERT_TRUE(pty.ok());
    // No Talker is started, so the leader writes nothing.
    const Outcome run = checkPort({pty.followerPath()});
    EXPECT_EQ(run.exitCode, 1) << run.out;
    EXPECT_NE(run.out.find("problem: nothing arrived"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("controller is powered"), std::string::npos) << run.out;
}

TEST_F(CheckPortProgram, AMissingPortIsNamed) {
    const Outcome run = checkPort({"/dev/ttyCorvidNoSuchPort"});
    EXPECT_EQ(run.exitCode, 1) << run.out;
    EXPECT_NE(run.out.find("problem: port /dev/ttyCorvidNoSuchPort does not exist"),
              std::string::npos)
        << run.out;
}

TEST_F(CheckPortProgram, APortHeldElsewhereNamesTheHolderAndIsListenedToAnyway) {
    LeaderOnlyPty pty;
    ASSERT_TRUE(pty.ok());
    // The test itself holds the follower open, so the holder the server names must be this
    // process's pid.
    const int held = ::open(pty.followerPath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // The port is closed only after the run, so it stays held for the whole check.
    const Outcome run = checkPort({pty.followerPath(), "--baud", "403200"});
    ::close(held);
    EXPECT_NE(run.out.find("warning: " + pty.followerPath() + " is in use by pid " +
                           std::to_string(getpid())),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("pseudo-terminal's other end"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("403200 baud"), std::string::npos) << "it listened:\n" << run.out;
    // Exit 1, because no one writes on the leader side.
    EXPECT_EQ(run.exitCode, 1) << "nothing was heard:\n" << run.out;
}

// Runs the check as the user "nobody" (root is let into every device, so the test drops it).
Outcome checkPortAsNobody(const std::string& port, const std::filesystem::path& dir) {
    // The server's output and error both go to this one file, which is read back once the child
    // exits.
    const std::filesystem::path outPath = dir / "nobody.out";
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        return {};
    }
    const std::string arg0 = kServer;
    const std::string arg1 = "--check-port";
    // execv takes non-const char pointers, so the strings are cast; they stay alive until the
    // call.
    char* argv[] = {const_cast<char*>(arg0.c_str()), const_cast<char*>(arg1.c_str()),
                    const_cast<char*>(port.c_str()), nullptr};
    const pid_t pid = fork();
    if (pid == 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
        // Supplementary groups and the group id are dropped before the user id, because once the
        // user id is dropped the process can no longer change its groups.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
            // 125 and 126 separate "could not drop privileges" from "could not start the server";
            // the caller treats both as a reason to skip.
            _exit(125);
        }
        ::execv(argv[0], argv);
        _exit(126);
    }
    ::close(out);
    int status = 0;
    // If the fork fails, the wait fails or the child dies from a signal, the result is an empty
    // Outcome, which then fails the checks on the exit code.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return {};
    }
    std::ifstream in(outPath);
    std::ostringstream text;
    text << in.rdbuf();
    return {WEXITSTATUS(status), text.str()};
}

TEST_F(CheckPortProgram, APortThisUserMayNotOpenNamesTheGroupToJoin) {
    LeaderOnlyPty pty;
    ASSERT_TRUE(pty.ok());
    Outcome run;
    // Root can open any device, so instead of changing modes the check runs as another user;
    // everyone else is locked out by clearing the mode bits on the follower.
    if (geteuid() == 0) {
        run = checkPortAsNobody(pty.followerPath(), logDir());
        if (run.exitCode == 125 || run.exitCode == 126) {
            GTEST_SKIP() << "cannot run the server as the user nobody here (exit " << *run.exitCode
                         << ")";
        }
    } else {
        ASSERT_EQ(::chmod(pty.followerPath().c_str(), 0), 0);
        run = checkPort({pty.followerPath()});
    }
    EXPECT_EQ(run.exitCode, 1) << run.out;
    EXPECT_NE(run.out.find("problem: you may not open " + pty.followerPath()), std::string::npos)
        << run.out;
    // The way in: the device's group to join, unless that is root's own.
    struct stat info = {};
    ASSERT_EQ(::stat(pty.followerPath().c_str(), &info), 0);
    const group* owner = getgrgid(info.st_gid);
    const std::string groupName = owner != nullptr ? owner->gr_name : "";
    // This builds the advice that the server is expected to print: join the device's group, or ask
    // for access when the group is root or has no name.
    const std::string wayIn = groupName.empty() || groupName == "root"
                                  ? "ask for read and write access to it"
                                  : "sudo usermod -aG " + groupName + " $USER";
    EXPECT_NE(run.out.find(wayIn), std::string::npos) << run.out;
}

}  // namespace
}  // namespace corvid
