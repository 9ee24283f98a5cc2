// encode_frame on a frame, options and changes made from arbitrary bytes (the layout is in
// encode_frame_check.h): every tile must be one that changed, in order, and decode alone to
// exactly its pixels, whatever the compression level and thread count.
#include <cstdio>
#include <cstdlib>

#include "encode_frame_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    rd::fuzz::EncodeCase c;
    if (!rd::fuzz::parse_encode_case(data, size, c)) return 0;
    const std::string fault = rd::fuzz::check_encode_case(c);
    if (!fault.empty()) {
        std::fprintf(stderr, "%s\n", fault.c_str());
        std::abort();
    }
    return 0;
}
