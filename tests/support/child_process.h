#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvid::testing {

// A program of this build by its file name, in the folder of the running test's own program:
// the build puts every program in one folder, so no test is compiled with a path of its
// checkout (and the compiler's cache serves it to a checkout anywhere else). The text lives
// as long as the process.
const char* programOfThisBuild(const char* name);

// How a child is set up before its program starts.
struct ChildSetup {
    // RLIMIT_FSIZE for the child: its writes past this many bytes come back short (or raise
    // SIGXFSZ, unless the program ignores it).
    std::optional<rlim_t> fileSizeLimit;
    // "NAME=value" entries added to the test's own environment.
    std::vector<std::string> environment;
    // When set, the child's standard output goes to this descriptor (a pipe the test holds)
    // instead of the log file; the caller keeps and closes its own copy.
    int stdoutFd = -1;
};

// A program started by a test, its output going to two files in a folder of the test's.
// Killed and reaped when it goes, if still running.
class ChildProcess {
  public:
    ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& logDir,
                 const ChildSetup& setup = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid > 0; }
    pid_t id() const { return pid; }
    void signal(int sig) const;

    // The exit code once it has ended within `within`, 128 + the signal if a signal ended it;
    // nothing while it still runs.
    std::optional<int> wait(std::chrono::milliseconds within);

    std::string out() const;
    std::string err() const;
    // Polls the output until it holds `text` (`times` times over) or `within` has passed.
    bool awaitOut(const std::string& text, std::chrono::milliseconds within,
                  std::size_t times = 1) const;
    bool awaitErr(const std::string& text, std::chrono::milliseconds within,
                  std::size_t times = 1) const;
    // The rest of the first output line that holds `label`, once that line is whole;
    // nothing if it is not within `within`.
    std::optional<std::string> awaitOutLine(const std::string& label,
                                            std::chrono::milliseconds within) const;

  private:
    pid_t pid = -1;
    std::optional<int> exitCode;
    std::filesystem::path outPath;
    std::filesystem::path errPath;
};

}  // namespace corvid::testing
