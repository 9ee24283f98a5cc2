#pragma once
// The Windows capture backends; start_capture (capture_windows.cpp) picks one.
#include "capture/capture.h"

namespace rd {

Result<CaptureStart> start_wgc_capture();
Result<CaptureStart> start_gdi_capture();

}  // namespace rd
