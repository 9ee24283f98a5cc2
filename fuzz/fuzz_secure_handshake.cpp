// decode_handshake on arbitrary bytes: no crash, no read past the input, a stable round trip;
// and a decoded CPace share goes through the key computation of the side that receives it.
#include <cstdio>
#include <cstdlib>

#include "secure/cpace.h"
#include "secure/greeting.h"

using namespace rd::secure;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto m = decode_handshake(ByteView(data, size));
    if (!m) return 0;
    auto again = decode_handshake(encode_handshake(*m));
    if (!again || !(*again == *m)) {
        std::fprintf(stderr, "re-encoded handshake message decodes differently\n");
        std::abort();
    }
    static const Bytes prs = {'p', 'w'}, sid(32, 1), ad = {'a', 'd'};
    const cpace::Point* share = nullptr;
    cpace::Role role = cpace::Role::Responder;
    if (auto* vh = std::get_if<ViewerHello>(&*m)) share = &vh->share;
    if (auto* hc = std::get_if<HostConfirm>(&*m)) {
        share = &hc->share;
        role = cpace::Role::Initiator;
    }
    if (share) {
        static const cpace::Scalar y = [] {
            cpace::Scalar s{};
            s[0] = 9;
            return s;
        }();
        auto party = cpace::CpaceParty::start_with(role, prs, {}, sid, ad, y);
        if (!party) std::abort();
        (void)party->finish(*share, ad);
    }
    return 0;
}
