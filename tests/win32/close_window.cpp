// Works the program's windows from outside, as a person would, for the window smoke test:
//   corvid-close-window [SECONDS]            posts WM_CLOSE to the main window, as its close
//                                            box does
//   corvid-close-window --error-box SECONDS  prints the text of the program's message box and
//                                            dismisses it with its OK button
//   corvid-close-window --where SECONDS      prints the main window's left and top
// Each waits up to SECONDS (default 30) for its window. Exit code 0 when done, 1 if no window.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr wchar_t kTitle[] = L"Corvid Serial Drive Server";

template <typename Find>
HWND waitFor(int wait_s, Find find) {
    for (int tries = 0; tries < wait_s * 10; ++tries) {
        if (HWND window = find()) {
            return window;
        }
        ::Sleep(100);
    }
    return nullptr;
}

// The message box's text is its one static control that has any.
BOOL CALLBACK printStaticText(HWND child, LPARAM) {
    wchar_t className[32] = {};
    ::GetClassNameW(child, className, 32);
    if (::lstrcmpiW(className, L"Static") != 0) {
        return TRUE;
    }
    wchar_t text[1024] = {};
    const int length = ::GetWindowTextW(child, text, 1024);
    if (length == 0) {
        return TRUE;
    }
    char utf8[4096] = {};
    ::WideCharToMultiByte(CP_UTF8, 0, text, length, utf8, sizeof(utf8) - 1, nullptr, nullptr);
    std::printf("%s\n", utf8);
    return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
    const bool errorBox = argc > 1 && std::strcmp(argv[1], "--error-box") == 0;
    const bool where = argc > 1 && std::strcmp(argv[1], "--where") == 0;
    const char* seconds =
        errorBox || where ? (argc > 2 ? argv[2] : nullptr) : (argc > 1 ? argv[1] : nullptr);
    const int wait_s = seconds != nullptr ? std::atoi(seconds) : 30;

    if (errorBox) {
        const HWND box = waitFor(wait_s, [] { return ::FindWindowW(L"#32770", kTitle); });
        if (box == nullptr) {
            return 1;
        }
        ::EnumChildWindows(box, printStaticText, 0);
        std::fflush(stdout);
        return ::PostMessageW(box, WM_COMMAND, IDOK, 0) ? 0 : 1;
    }
    const HWND window = waitFor(wait_s, [] {
        const HWND found = ::FindWindowW(L"CorvidMainForm", nullptr);
        return found != nullptr && ::IsWindowVisible(found) ? found : nullptr;
    });
    if (window == nullptr) {
        return 1;
    }
    if (where) {
        RECT outer{};
        ::GetWindowRect(window, &outer);
        std::printf("%ld %ld\n", static_cast<long>(outer.left), static_cast<long>(outer.top));
        return 0;
    }
    return ::PostMessageW(window, WM_CLOSE, 0, 0) ? 0 : 1;
}
