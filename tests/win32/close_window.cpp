// Asks the main window to close, as its close box does: posts WM_CLOSE to it. Waits up to the
// given seconds (default 30) for the window to appear. Exit code 0 once posted, 1 if no window.

#include <windows.h>

#include <cstdlib>

int main(int argc, char** argv) {
    const int wait_s = argc > 1 ? std::atoi(argv[1]) : 30;
    for (int tries = 0; tries < wait_s * 10; ++tries) {
        if (HWND window = ::FindWindowW(L"CorvidMainForm", nullptr)) {
            return ::PostMessageW(window, WM_CLOSE, 0, 0) ? 0 : 1;
        }
        ::Sleep(100);
    }
    return 1;
}
