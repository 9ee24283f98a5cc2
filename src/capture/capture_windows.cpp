#include "capture/windows_backends.h"

namespace rd {

Result<CaptureStart> start_capture(CaptureBackend backend) {
    return backend == CaptureBackend::Gdi ? start_gdi_capture() : start_wgc_capture();
}

}  // namespace rd
