#include "protocol/frame.h"

#include <algorithm>
#include <string>

namespace rd {

Result<FrameHeader> make_frame_header(std::size_t payload_size) {
    if (payload_size > MAX_FRAME_PAYLOAD)
        return fail(ErrorKind::InvalidInput, "message of " + std::to_string(payload_size) +
                                                 " bytes does not fit in one frame");
    FrameHeader h;
    for (std::size_t i = 0; i < h.size(); ++i)
        h[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(payload_size) >> (8 * i));
    return h;
}

std::uint32_t frame_payload_size(std::span<const std::uint8_t, FRAME_HEADER_SIZE> header) {
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < header.size(); ++i) n |= std::uint32_t{header[i]} << (8 * i);
    return n;
}

Result<std::uint32_t> parse_frame_header(std::span<const std::uint8_t, FRAME_HEADER_SIZE> header,
                                         std::uint64_t max_payload) {
    const std::uint32_t n = frame_payload_size(header);
    if (n > max_payload)
        return fail(ErrorKind::InvalidData, "message of " + std::to_string(n) +
                                                " bytes exceeds the limit of " +
                                                std::to_string(max_payload) + " bytes");
    return n;
}

Result<std::vector<std::uint8_t>> make_frame(std::span<const std::uint8_t> payload) {
    auto header = make_frame_header(payload.size());
    if (!header) return fail(header.error());
    std::vector<std::uint8_t> frame(frame_size(payload.size()));
    std::copy(header->begin(), header->end(), frame.begin());
    std::copy(payload.begin(), payload.end(), frame.begin() + FRAME_HEADER_SIZE);
    return frame;
}

}  // namespace rd
