// Writes the seed corpora: fuzz_make_seeds DIR writes DIR/<target>/<name> for every fuzz
// target, one file per typical message (the committed fuzz/corpus was made this way).
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "codec/tile.h"
#include "protocol/secure_messages.h"
#include "protocol/wire.h"
#include "relay/intake/proxy_header.h"
#include "secure/greeting.h"
#include "secure/records.h"

namespace fs = std::filesystem;
using namespace rd;

namespace {

void write(const fs::path& dir, const std::string& name, const std::vector<std::uint8_t>& bytes) {
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A w x h RGBA frame of 8 x 8 blocks in steps of colour, so tiles compress to
// something small but not trivial.
std::vector<std::uint8_t> test_frame(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> px(std::size_t(w) * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            auto* p = &px[(std::size_t(y) * w + x) * 4];
            p[0] = std::uint8_t(x / 8 * 20);
            p[1] = std::uint8_t(y / 8 * 30);
            p[2] = (x / 8 + y / 8) % 2 ? 0xff : 0x20;
            p[3] = 0xff;
        }
    return px;
}

std::vector<std::uint8_t> tile_input(const Tile& t) {
    std::vector<std::uint8_t> out;
    for (std::uint32_t v : {t.x, t.y, t.w, t.h})
        for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
    out.insert(out.end(), t.data.begin(), t.data.end());
    return out;
}

// An input of fuzz_encode_frame (encode_frame_check.h): geometry, options, the changed-tile
// mask, then the frame's bytes.
std::vector<std::uint8_t> encode_input(std::uint32_t w, std::uint32_t h, int hc_level,
                                       unsigned threads, std::uint8_t mask,
                                       const std::vector<std::uint8_t>& pixels) {
    std::vector<std::uint8_t> out{std::uint8_t(w - 1), std::uint8_t(h - 1),
                                  std::uint8_t(hc_level | (threads - 1) << 4), mask};
    out.insert(out.end(), pixels.begin(), pixels.end());
    return out;
}

// A video-like w x h RGBA frame: 4 x 4 blocks of random colour.
std::vector<std::uint8_t> video_frame(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> px(std::size_t(w) * h * 4);
    std::mt19937 gen(5);
    std::vector<std::uint32_t> colours(std::size_t(w + 3) / 4 * ((h + 3) / 4));
    for (auto& c : colours) c = std::uint32_t(gen());
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::uint32_t c = colours[y / 4 * ((w + 3) / 4) + x / 4];
            auto* p = &px[(std::size_t(y) * w + x) * 4];
            p[0] = std::uint8_t(c), p[1] = std::uint8_t(c >> 8), p[2] = std::uint8_t(c >> 16);
            p[3] = 0xff;
        }
    return px;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_make_seeds DIR\n");
        return 2;
    }
    const fs::path root = argv[1];

    auto frame = test_frame(100, 70);
    auto tiles = encode_frame(std::nullopt, frame, 100, 70);
    if (!tiles || tiles->size() != 4) {
        std::fprintf(stderr, "encode_frame failed\n");
        return 1;
    }

    const fs::path server = root / "fuzz_server_msg";
    write(server, "hello",
          encode_payload(ServerMsg{ServerMsg::Hello{1920, 1080, {true, false, false, false}}}));
    write(server, "frame_empty", encode_payload(ServerMsg{ServerMsg::Frame{}}));
    write(server, "frame_one_tile", encode_payload(ServerMsg{ServerMsg::Frame{{(*tiles)[0]}}}));
    write(server, "frame_edge_tiles",
          encode_payload(ServerMsg{ServerMsg::Frame{{(*tiles)[1], (*tiles)[3]}}}));

    const fs::path client = root / "fuzz_client_msg";
    const std::pair<const char*, InputEvent> events[] = {
        {"mouse_move", {InputEvent::MouseMove{0.5f, 0.25f}}},
        {"mouse_button_left_down", {InputEvent::MouseButton{0, true}}},
        {"mouse_button_right_up", {InputEvent::MouseButton{1, false}}},
        {"scroll", {InputEvent::Scroll{-3}}},
        {"text", {InputEvent::Text{"h\xc3\xa9llo \xe2\x82\xac"}}},
        {"key_enter", {InputEvent::Key{SpecialKey::Enter}}},
        {"key_end", {InputEvent::Key{SpecialKey::End}}},
    };
    for (const auto& [name, ev] : events) write(client, name, encode_payload(ClientMsg{ev}));

    const fs::path records = root / "fuzz_secure_messages";
    write(records, "physical_key_right_ctrl_down",
          encode_record(ViewerRecord{PhysicalKey{0x11D, true}}));
    write(records, "physical_key_escape_up", encode_record(ViewerRecord{PhysicalKey{0x01, false}}));
    write(records, "clipboard_text",
          encode_record(ViewerRecord{ClipboardText{"h\xc3\xa9llo\nworld"}}));
    write(records, "input_in_a_record",
          encode_record(ViewerRecord{ClientMsg{InputEvent{InputEvent::Scroll{2}}}}));
    write(records, "hello_in_a_record",
          encode_record(
              HostRecord{ServerMsg{ServerMsg::Hello{1280, 720, {true, true, false, false}}}}));

    const fs::path request = root / "fuzz_relay_request";
    write(request, "host",
          encode_payload(RelayRequest{
              RelayRequest::Host{"123456789", "secret", "desk-7", "windows x86_64", "0.2.0"}}));
    write(request, "host_no_password",
          encode_payload(
              RelayRequest{RelayRequest::Host{"987654321", "", "pc", "windows x86_64", "0.2.0"}}));
    write(request, "viewer",
          encode_payload(RelayRequest{RelayRequest::Viewer{"123456789", "secret"}}));

    const fs::path reply = root / "fuzz_relay_reply";
    write(reply, "accepted", encode_payload(RelayReply{RelayReply::Tag::Accepted, ""}));
    write(reply, "paired", encode_payload(RelayReply{RelayReply::Tag::Paired, ""}));
    write(reply, "refused", encode_payload(RelayReply{RelayReply::Tag::Refused, "wrong password"}));

    const fs::path apply = root / "fuzz_apply_tile";
    write(apply, "full_tile", tile_input((*tiles)[0]));
    write(apply, "right_edge", tile_input((*tiles)[1]));
    write(apply, "corner", tile_input((*tiles)[3]));
    Tile outside = (*tiles)[0];
    outside.x = 90;  // reaches past the framebuffer's right edge
    write(apply, "past_right_edge", tile_input(outside));
    Tile truncated = (*tiles)[0];
    truncated.data.resize(truncated.data.size() / 2);
    write(apply, "truncated_block", tile_input(truncated));

    const fs::path encode = root / "fuzz_encode_frame";
    std::vector<std::uint8_t> noise(997);
    std::mt19937 gen(9);
    for (auto& b : noise) b = std::uint8_t(gen());
    const auto video = video_frame(96, 80);
    write(encode, "blocks_full", encode_input(100, 70, 0, 1, 0, frame));
    write(encode, "blocks_hc4_changes", encode_input(100, 70, 4, 1, 0x0b, frame));
    write(encode, "video_threads4", encode_input(96, 80, 0, 4, 0, video));
    write(encode, "video_repeated_hc9_threads3_changes", encode_input(200, 150, 9, 3, 0xff, video));
    write(encode, "noise_hc12", encode_input(64, 64, 12, 1, 0, noise));
    write(encode, "flat_level_and_threads_past_the_top", encode_input(256, 256, 15, 16, 0, {}));
    write(encode, "edge_tiles_threads2_changes",
          encode_input(130, 129, 0, 2, 0xa5, {std::uint8_t(1), 2, 3, 255, 7, 7, 7, 255, 9}));

    // PROXY headers as a balancer sends them, each followed by the start of a request.
    const fs::path proxy = root / "fuzz_proxy_header";
    auto v2 = [](std::uint8_t ver_cmd, std::uint8_t family, std::vector<std::uint8_t> body) {
        std::vector<std::uint8_t> b(std::begin(PROXY_V2_SIGNATURE), std::end(PROXY_V2_SIGNATURE));
        b.insert(b.end(),
                 {ver_cmd, family, std::uint8_t(body.size() >> 8), std::uint8_t(body.size())});
        b.insert(b.end(), body.begin(), body.end());
        b.insert(b.end(), {0x1e, 0x00, 0x00, 0x00});
        return b;
    };
    auto text = [](std::string_view s) {
        std::vector<std::uint8_t> b(s.begin(), s.end());
        b.insert(b.end(), {0x1e, 0x00, 0x00, 0x00});
        return b;
    };
    std::vector<std::uint8_t> tcp6(36, 0);
    tcp6[0] = 0x20, tcp6[1] = 0x01, tcp6[15] = 7, tcp6[16] = 0x20, tcp6[31] = 1;
    write(proxy, "v2_tcp4", v2(0x21, 0x11, {192, 0, 2, 7, 127, 0, 0, 1, 0xc7, 0x38, 0x19, 0x90}));
    write(proxy, "v2_tcp4_tlv",
          v2(0x21, 0x11, {192, 0, 2, 7, 127, 0, 0, 1, 0xc7, 0x38, 0x19, 0x90, 0x04, 0x00, 0x00}));
    write(proxy, "v2_tcp6", v2(0x21, 0x21, tcp6));
    write(proxy, "v2_local", v2(0x20, 0x00, {}));
    write(proxy, "v1_tcp4", text("PROXY TCP4 192.0.2.7 127.0.0.1 51000 6544\r\n"));
    write(proxy, "v1_tcp6", text("PROXY TCP6 2001:db8::7 ::ffff:127.0.0.1 51000 6544\r\n"));
    write(proxy, "v1_unknown", text("PROXY UNKNOWN\r\n"));
    const std::string_view list = "10.0.0.0/8, 2001:db8::/32,127.0.0.1";
    write(proxy, "trusted_list", std::vector<std::uint8_t>(list.begin(), list.end()));

    const fs::path hs = root / "fuzz_secure_handshake";
    secure::HostHello hh;
    hh.features = secure::Capabilities::of({{1, 1}, {2, 1}});
    secure::ViewerHello vh;
    vh.features = hh.features;
    vh.share = {0xe2, 0xf2, 0xae, 0x0a, 0x6a, 0xbc, 0x4e, 0x71, 0xa8, 0x84, 0xa9,
                0x61, 0xc5, 0x00, 0x51, 0x5f, 0x58, 0xe3, 0x0b, 0x6a, 0xa5, 0x82,
                0xdd, 0x8d, 0xb6, 0xa6, 0x59, 0x45, 0xe0, 0x8d, 0x2d, 0x76};  // the base point
    secure::HostConfirm hc;
    hc.share = vh.share;
    write(hs, "host_hello", secure::encode_handshake(hh));
    write(hs, "viewer_hello", secure::encode_handshake(vh));
    write(hs, "host_confirm", secure::encode_handshake(hc));
    write(hs, "viewer_confirm", secure::encode_handshake(secure::ViewerConfirm{}));
    write(hs, "decline",
          secure::encode_handshake(secure::Decline{secure::DeclineReason::NoPassword}));

    // Records as fuzz_secure_record cuts its input: a 2-byte length, then the record.
    const fs::path rec = root / "fuzz_secure_record";
    auto framed = [](std::vector<std::vector<std::uint8_t>> records) {
        std::vector<std::uint8_t> out;
        for (const auto& r : records) {
            out.push_back(std::uint8_t(r.size()));
            out.push_back(std::uint8_t(r.size() >> 8));
            out.insert(out.end(), r.begin(), r.end());
        }
        return out;
    };
    std::vector<std::uint8_t> msg(40, 0x5a), tag_sized(secure::RECORD_OVERHEAD, 0);
    msg.resize(secure::RECORD_OVERHEAD + 40, 0);
    write(rec, "one_record", framed({msg}));
    write(rec, "two_records", framed({tag_sized, msg}));
    write(rec, "short_record", framed({{1, 2, 3}}));
    return 0;
}
