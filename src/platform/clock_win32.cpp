#include <windows.h>

#include "platform/clock.h"

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace rd {
namespace {

// One high-resolution waitable timer per thread, created on first use (Windows 10 1803+).
struct ThreadTimer {
    HANDLE handle = nullptr;
    ThreadTimer() {
        handle = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                        TIMER_ALL_ACCESS);
    }
    ~ThreadTimer() {
        if (handle) CloseHandle(handle);
    }
};

}  // namespace

void precise_sleep(std::chrono::nanoseconds d) {
    if (d <= std::chrono::nanoseconds::zero()) return;
    thread_local ThreadTimer timer;
    if (timer.handle) {
        LARGE_INTEGER due;
        // Relative due time, negative, in 100 ns units (rounded up).
        due.QuadPart = -static_cast<LONGLONG>((d.count() + 99) / 100);
        if (SetWaitableTimer(timer.handle, &due, 0, nullptr, nullptr, FALSE)) {
            WaitForSingleObject(timer.handle, INFINITE);
            return;
        }
    }
    Sleep(static_cast<DWORD>((d.count() + 999'999) / 1'000'000));
}

}  // namespace rd
