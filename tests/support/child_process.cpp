/*
 * Runs a built program as a child process for tests, with its stdout and stderr sent to files in a
 * log directory. A test can then signal it, collect its exit status and poll those files for
 * expected text. The constructor builds argv, the merged environment and the log files before
 * fork, so the child only calls dup2, setrlimit, execve and _exit. wait caches the exit code once
 * the child is reaped, and signal and the destructor check that cache before using the pid. The
 * await helpers reread the whole file on each poll through awaitTrue.
 */
#include "child_process.h"

#include "await.h"

#include <fcntl.h>
#include <signal.h>
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string_view>

extern char** environ;

namespace corvid::testing {

namespace {
std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Counts non-overlapping matches because each search resumes after the previous match, e.g. "aa"
// occurs twice in "aaaa", not three times.
std::size_t occurrences(const std::string& text, const std::string& of) {
    std::size_t n = 0;
    for (auto at = text.find(of); at != std::string::npos; at = text.find(of, at + of.size())) {
        ++n;
    }
    return n;
}

// With times 2, the wait lasts until the text has appeared twice in the file.
bool awaitText(const std::filesystem::path& path, const std::string& text,
               std::chrono::milliseconds within, std::size_t times) {
    return awaitTrue([&] { return occurrences(readText(path), text) >= times; }, within);
}
}  // namespace

// Resolves name beside the running test binary and caches it per name under a mutex. The returned
// pointer stays valid because map nodes do not move and entries are never erased.
const char* programOfThisBuild(const char* name) {
    static std::mutex guard;
    static std::map<std::string, std::string, std::less<>> found;
    const std::lock_guard lock(guard);
    auto [at, added] = found.try_emplace(name);
    if (added) {
#if defined(__APPLE__)
        char self[PATH_MAX] = {};
        std::uint32_t size = sizeof self;
        const std::filesystem::path own = _NSGetExecutablePath(self, &size) == 0 ? self : "";
#else
        const std::filesystem::path own = std::filesystem::read_symlink("/proc/self/exe");
#endif
        at->second = (own.parent_path() / name).string();
    }
    return at->second.c_str();
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::filesystem::path& logDir, const ChildSetup& setup)
    : outPath(logDir / "stdout"), errPath(logDir / "stderr") {
    // Everything the child needs is made here: between fork and exec it may only make
    // async-signal-safe calls, the test being multi-threaded.
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> env;
    // The match includes the '=', so an override of "PATH=" does not also drop an inherited
    // "PATHEXT=" entry.
    const auto overridden = [&setup](std::string_view entry) {
        const std::string_view name = entry.substr(0, entry.find('=') + 1);
        return std::any_of(setup.environment.begin(), setup.environment.end(),
                           [name](const std::string& e) { return e.starts_with(name); });
    };
    for (char** e = environ; *e != nullptr; ++e) {
        if (!overridden(*e)) {
            env.push_back(*e);
        }
    }
    // Overrides are appended after the inherited entries that survived the filter.
    for (const std::string& e : setup.environment) {
        env.push_back(const_cast<char*>(e.c_str()));
    }
    env.push_back(nullptr);
    // O_CLOEXEC keeps these descriptors out of other children, and dup2 onto 1 and 2 gives the new
    // descriptors without that flag.
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // If either log file cannot be opened, no child is started.
    if (out >= 0 && err >= 0) {
        pid = ::fork();
        if (pid == 0) {
            ::dup2(setup.stdoutFd >= 0 ? setup.stdoutFd : out, 1);
            ::dup2(err, 2);
            // The same value is set as both soft and hard limit. If execve fails, the child exits
            // with 127.
            if (setup.fileSizeLimit) {
                const rlimit limit{*setup.fileSizeLimit, *setup.fileSizeLimit};
                ::setrlimit(RLIMIT_FSIZE, &limit);
            }
            ::execve(args[0], args.data(), env.data());
            ::_exit(127);
        }
    }
    // The parent closes its copies; the child keeps its own through dup2.
    for (const int fd : {out, err}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

// Kills and reaps only a child that wait has not already reaped, so none is left a zombie.
ChildProcess::~ChildProcess() {
    if (pid > 0 && !exitCode) {
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
}

void ChildProcess::signal(int sig) const {
    if (pid > 0 && !exitCode) {
        ::kill(pid, sig);
    }
}

// Polls with WNOHANG until the child is reaped or within passes. A signal death maps to 128 plus
// the signal, e.g. SIGKILL gives 137.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds within) {
    if (pid > 0) {
        awaitTrue(
            [this] {
                int status = 0;
                if (!exitCode && ::waitpid(pid, &status, WNOHANG) == pid) {
                    exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                }
                return exitCode.has_value();
            },
            within);
    }
    return exitCode;
}

std::string ChildProcess::out() const {
    return readText(outPath);
}
std::string ChildProcess::err() const {
    return readText(errPath);
}

bool ChildProcess::awaitOut(const std::string& text, std::chrono::milliseconds within,
                            std::size_t times) const {
    return awaitText(outPath, text, within, times);
}

bool ChildProcess::awaitErr(const std::string& text, std::chrono::milliseconds within,
                            std::size_t times) const {
    return awaitText(errPath, text, within, times);
}

// Waits for the label and the newline after it, so a half-written line is never returned. For
// example, "port: /dev/pts/3\n" with label "port: " gives "/dev/pts/3".
std::optional<std::string> ChildProcess::awaitOutLine(const std::string& label,
                                                      std::chrono::milliseconds within) const {
    std::optional<std::string> rest;
    awaitTrue(
        [&] {
            const std::string text = readText(outPath);
            const std::size_t at = text.find(label);
            const std::size_t end =
                at == std::string::npos ? at : text.find('\n', at + label.size());
            if (end != std::string::npos) {
                rest = text.substr(at + label.size(), end - at - label.size());
            }
            return rest.has_value();
        },
        within);
    return rest;
}

}  // namespace corvid::testing
