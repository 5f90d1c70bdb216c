#include "platform/win32/win32_serial_port.h"

#include <algorithm>

#include "platform/win32/win32_text.h"

namespace corvid {

namespace {

PortOpenResult openFailure(PortOpenResult::Failure failure, DWORD code) {
    PortOpenResult result;
    result.failure = failure;
    result.reason = systemErrorText(code);
    // Windows says "access denied" when another program has the port open.
    result.permissionDenied = code == ERROR_ACCESS_DENIED;
    result.notFound = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
    return result;
}

void configureLine(DCB& dcb, std::int32_t baudRate) {
    dcb.BaudRate = static_cast<DWORD>(baudRate);
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
}

}  // namespace

std::wstring devicePathForPort(const std::string& name) {
    if (name.starts_with("\\\\.\\")) {
        return toUtf16(name);
    }
    // COM10 and above open only through the device namespace; the lower ones accept it too.
    return L"\\\\.\\" + toUtf16(name);
}

Win32SerialPort::Win32SerialPort()
    : arrivals(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      watchRequest(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

Win32SerialPort::~Win32SerialPort() {
    close();
    for (HANDLE event : {arrivals, watchRequest}) {
        if (event != nullptr) {
            CloseHandle(event);
        }
    }
}

PortOpenResult Win32SerialPort::open(const std::string& name, std::int32_t baudRate) {
    close();
    const std::wstring path = devicePathForPort(name);
    HANDLE opened = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (opened == INVALID_HANDLE_VALUE) {
        return openFailure(PortOpenResult::Failure::Open, GetLastError());
    }
    handle = opened;

    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(handle, &dcb)) {
        const DWORD code = GetLastError();
        close();
        return openFailure(PortOpenResult::Failure::Settings, code);
    }
    configureLine(dcb, baudRate);
    if (!SetCommState(handle, &dcb) || !useProfile(Profile::Poll, 0)) {
        const DWORD code = GetLastError();
        close();
        return openFailure(PortOpenResult::Failure::Settings, code);
    }
    openName = name;
    startWatcher();
    return {};
}

void Win32SerialPort::close() {
    if (handle != INVALID_HANDLE_VALUE) {
        stopWatcher();
        CloseHandle(handle);
    }
    handle = INVALID_HANDLE_VALUE;
    openName.clear();
    profile = Profile::None;
    profileConstant_ms = 0;
    failed = false;
}

bool Win32SerialPort::lost() {
    if (!isOpen()) {
        return false;
    }
    DWORD queued = 0;
    return failed || !queuedBytes(queued);
}

bool Win32SerialPort::useProfile(Profile wanted, DWORD dataTimeout_ms) {
    if (profile == wanted && (wanted != Profile::Data || profileConstant_ms == dataTimeout_ms)) {
        return true;
    }
    COMMTIMEOUTS timeouts = wanted == Profile::Poll ? win32::pollTimeouts : win32::dataTimeouts;
    if (wanted == Profile::Data) {
        timeouts.ReadTotalTimeoutConstant = dataTimeout_ms;
    }
    if (!SetCommTimeouts(handle, &timeouts)) {
        profile = Profile::None;
        return false;
    }
    profile = wanted;
    profileConstant_ms = dataTimeout_ms;
    return true;
}

bool Win32SerialPort::queuedBytes(DWORD& queued) {
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(handle, &errors, &status)) {
        failed = true;
        return false;
    }
    queued = status.cbInQue;
    return true;
}

std::size_t Win32SerialPort::readAvailable(std::span<std::uint8_t> buf) {
    if (!isOpen() || failed || buf.empty() || !useProfile(Profile::Poll, 0)) {
        return 0;
    }
    DWORD got = 0;
    if (!ReadFile(handle, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) {
        failed = true;
        return 0;
    }
    return got;
}

std::size_t Win32SerialPort::readWithin(std::span<std::uint8_t> buf,
                                        std::chrono::milliseconds timeout) {
    if (!isOpen() || failed || buf.empty()) {
        return 0;
    }
    const DWORD timeout_ms = static_cast<DWORD>(std::max<std::int64_t>(timeout.count(), 0));
    if (!useProfile(Profile::Data, timeout_ms)) {
        failed = true;
        return 0;
    }
    const auto began = std::chrono::steady_clock::now();
    DWORD got = 0;
    if (!ReadFile(handle, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) {
        failed = true;
        return got;
    }
    // A driver waits out the whole time-out before it returns short. Returning short well
    // before it means the line has gone (Wine does this when the device behind the port
    // closes).
    if (got < buf.size() && std::chrono::steady_clock::now() - began < timeout / 2) {
        failed = true;
    }
    return got;
}

void Win32SerialPort::write(std::span<const std::uint8_t> data) {
    if (!isOpen() || failed || data.empty()) {
        return;
    }
    DWORD written = 0;
    if (!WriteFile(handle, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) ||
        written != data.size()) {
        failed = true;
    }
}

void Win32SerialPort::watchArrivals() {
    watchWanted = true;
    SetEvent(watchRequest);
}

namespace {

DWORD watchInterval_ms(ULONGLONG sinceArrival_ms, bool prompt) {
    // While a controller talks, arrivals are seen on the poller's grid (or at once when each
    // packet is served as its last byte comes); after a quiet second the watcher looks ten
    // times a second, so an idle program hardly wakes, and the first request after a pause
    // still waits well under the controller's one-second patience.
    constexpr ULONGLONG kQuietBeforeRest_ms = 1000;
    constexpr DWORD kBusy_ms = 10;
    constexpr DWORD kPrompt_ms = 1;
    constexpr DWORD kRest_ms = 100;
    if (sinceArrival_ms >= kQuietBeforeRest_ms) {
        return kRest_ms;
    }
    return prompt ? kPrompt_ms : kBusy_ms;
}

}  // namespace

void Win32SerialPort::startWatcher() {
    watcherRunning = true;
    watchArrivals();
    watcher = std::thread([this] {
        // Looks at the driver's input count and reads nothing. A wait on the port itself
        // (WaitCommEvent) would need an overlapped handle, whose reads and writes Wine's serial
        // driver does not complete on a pseudo-terminal. Between watches it sleeps on the
        // request, so a running tick costs the watcher nothing.
        ULONGLONG lastArrival_ms = GetTickCount64();
        while (watcherRunning) {
            if (!watchWanted) {
                WaitForSingleObject(watchRequest, INFINITE);
                continue;
            }
            DWORD errors = 0;
            COMSTAT status{};
            const bool failedNow = !ClearCommError(handle, &errors, &status);
            if (failedNow || status.cbInQue > 0) {
                lastArrival_ms = GetTickCount64();
                // In this order: the loop asks again only after it has seen the arrival.
                ResetEvent(watchRequest);
                watchWanted = false;
                SetEvent(arrivals);
                continue;
            }
            Sleep(watchInterval_ms(GetTickCount64() - lastArrival_ms, promptArrivals));
        }
    });
}

void Win32SerialPort::stopWatcher() {
    watcherRunning = false;
    SetEvent(watchRequest);
    if (watcher.joinable()) {
        watcher.join();
    }
    ResetEvent(watchRequest);
    watchWanted = false;
    ResetEvent(arrivals);
}

bool Win32SerialPort::waitReadable(std::chrono::milliseconds timeout) {
    if (!isOpen()) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        DWORD queued = 0;
        if (failed || !queuedBytes(queued)) {
            return false;
        }
        if (queued > 0) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        Sleep(1);
    }
}

}  // namespace corvid
