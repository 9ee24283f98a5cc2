// decode_server_msg on arbitrary bytes: no crash, no read past the input, and a stable round trip.
#include "roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    rd::fuzz::check_round_trip(data, size, [](std::span<const std::uint8_t> p) {
        return rd::decode_server_msg(p);
    });
    return 0;
}
