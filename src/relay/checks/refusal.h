#pragma once
// Why the relay turned a request or a connection away, and how each reason is told: the text
// of the Refused reply the client shows verbatim, the short name in the console's summaries,
// and the metric's label. One row per reason, so the three cannot drift apart.
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace rd {

enum class RefusalReason : std::size_t {
    NotOnline,
    WrongPassword,
    IdTaken,
    TooManyTries,
    BadRequest,  // malformed, oversized or late request: closed without a reply
    OverCap,     // over a per-source or global connection cap: closed at once
    Count,
};

struct RefusalText {
    std::string_view reply;    // the Refused reply's reason; empty: closed without a reply
    std::string_view console;  // in the console's summary of repeated refusals
    std::string_view label;    // the metric's "reason" label
};

inline constexpr std::array<RefusalText, static_cast<std::size_t>(RefusalReason::Count)>
    REFUSAL_TEXTS = {{
        {"устройство с таким ID не в сети", "не в сети", "not_online"},
        {"неверный пароль", "неверный пароль", "wrong_password"},
        {"устройство с таким ID уже в сети", "ID уже в сети", "id_taken"},
        {"слишком много попыток, повторите позже", "слишком много попыток", "too_many_tries"},
        {"", "неверный запрос", "bad_request"},
        {"", "сверх предела соединений", "over_cap"},
    }};

constexpr const RefusalText& refusal_text(RefusalReason r) {
    return REFUSAL_TEXTS[static_cast<std::size_t>(r)];
}

// The reason whose reply text is `reply`; none for a text no reason has (or an empty one).
constexpr std::optional<RefusalReason> refusal_of_reply(std::string_view reply) {
    if (reply.empty()) return std::nullopt;
    for (std::size_t i = 0; i < REFUSAL_TEXTS.size(); ++i)
        if (REFUSAL_TEXTS[i].reply == reply) return static_cast<RefusalReason>(i);
    return std::nullopt;
}

}  // namespace rd
