#include "host/secure_host.h"

#include <utility>

#include "host/mode.h"
#include "platform/console.h"

namespace rd {

Result<HostSecurity> host_security(const std::vector<std::string>& args) {
    HostSecurity h;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--secure" && !value_positions(args, HOST_FLAGS)[i]) h.on = true;
    }
    const auto values = value_positions(args, HOST_FLAGS);
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--no-clipboard" && !values[i]) h.clipboard = false;
    }
    // Keys by physical key, with their modifiers, and the clipboard (unless "--no-clipboard"),
    // for the viewers that offer them too.
    std::vector<secure::FeatureVersion> features{
        {static_cast<std::uint16_t>(secure::Feature::FullKeyboard), 1}};
    if (h.clipboard)
        features.push_back({static_cast<std::uint16_t>(secure::Feature::Clipboard), 1});
    h.options.features = secure::Capabilities::of(features);
    if (!h.on) return h;
    const std::string password = arg_value(args, "--password").value_or("");
    if (password.empty()) return fail(ErrorKind::InvalidInput, SECURE_NEEDS_PASSWORD);
    h.options.prs = secure::Bytes(password.begin(), password.end());
    return h;
}

std::string host_refusal_text(const secure::HandshakeError& e) {
    using secure::Refusal;
    switch (e.refusal) {
        case Refusal::PlainPeer:
            return "зритель без защищённого сеанса не принят: хост требует пароль";
        case Refusal::WrongPassword:
            return "неверный пароль";
        case Refusal::NoCommonVersion:
            return "нет общей версии защищённого сеанса";
        case Refusal::BadMessage:
            return "ошибка рукопожатия защищённого сеанса: " + e.error.message;
        case Refusal::TimedOut:
            return "зритель не завершил рукопожатие вовремя";
        case Refusal::Connection:
            break;
    }
    return e.error.message;
}

std::string secure_session_line(const std::string& peer, const secure::Capabilities& common) {
    return "HOST: " + (peer.empty() ? std::string() : "зритель " + peer + ": ") +
           "защищённый сеанс, " +
           (common.has(secure::Feature::Clipboard) ? "буфер обмена общий"
                                                   : "без общего буфера обмена") +
           ".";
}

Error run_secure_session(Stream stream, std::shared_ptr<LatestFrame> latest, Perms perms,
                         const SessionDeps& deps, const secure::SecureOptions& options,
                         const CheckedGuess& checked, const AdmitSession& admit,
                         const SessionStarted& started) {
    auto session = secure::host_handshake(stream, options);
    if (!session) {
        // The host's confirmation tells a guesser whether his guess was right, so a viewer that
        // leaves or garbles the exchange after it has had its guess as much as one that
        // declines. Only a viewer that never offered a password (or speaks no common version)
        // made no guess; every other failure counts as a wrong password.
        const secure::Refusal r = session.error().refusal;
        if (checked && r != secure::Refusal::PlainPeer && r != secure::Refusal::NoCommonVersion) {
            checked(false);
        }
        // A departure line says "закрыл соединение" for an end of stream; a refused handshake
        // says why instead.
        return Error{ErrorKind::Other, host_refusal_text(session.error()), 0};
    }
    if (checked) checked(true);
    if (admit) {
        if (auto room = admit(); !room) return room.error();
    }
    if (started) started(session->common);
    return run_session(std::move(stream), std::move(latest), perms, deps, std::move(*session));
}

}  // namespace rd
