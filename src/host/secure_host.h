#pragma once
// The host's secure sessions: "--secure" (with "--password", which it requires) makes the host
// serve only viewers that complete the password handshake, each session then travelling in
// records both ways. Without "--secure" nothing here is used and the session is the plain one.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "platform/error.h"
#include "platform/net.h"
#include "protocol/messages.h"
#include "secure/handshake.h"
#include "session/session.h"

namespace rd {

// "--secure" given with an empty or missing "--password".
inline constexpr const char* SECURE_NEEDS_PASSWORD =
    "--secure требует пароль: задайте --password ПАРОЛЬ";

struct HostSecurity {
    bool on = false;
    // What the handshake runs on: in LAN mode the password itself; relay mode replaces prs and
    // channel with the derived secrets and the device ID (relay_mode.cpp).
    secure::SecureOptions options;
    // Whether the host offers to share its clipboard ("--no-clipboard" says no).
    bool clipboard = true;
};

// "--secure", "--password" and "--no-clipboard" from the command line; an error when
// "--secure" has no password. The features offered are those the host's options allow.
Result<HostSecurity> host_security(const std::vector<std::string>& args);

// What the host says (in its departure line) of a viewer whose handshake failed.
std::string host_refusal_text(const secure::HandshakeError& e);

// Told of every handshake that may have tested a password: whether it passed. A viewer that
// leaves before its confirmation is counted as failing: it may have learnt its guess's fate.
using CheckedGuess = std::function<void(bool passed)>;

// Asked after a handshake passed, before the session starts: an error refuses the session
// (the host has no room for another viewer).
using AdmitSession = std::function<Status()>;

// Told, once a secure session starts, which features it shares with its viewer.
using SessionStarted = std::function<void(const secure::Capabilities& common)>;

// What the host says when a secure session starts: with `peer` (LAN mode) or without (relay
// mode), and whether the clipboard is shared.
std::string secure_session_line(const std::string& peer, const secure::Capabilities& common);

// One secure session on `stream`: the handshake, then run_session inside its records. A failed
// handshake returns its refusal text (host_refusal_text); `checked`, when set, is told of the
// outcome of each handshake that may have tested a password; `admit`, when set, decides after
// a passed handshake whether the session may start; `started`, when set, is told of the
// session's shared features before it starts.
Error run_secure_session(Stream stream, std::shared_ptr<LatestFrame> latest, Perms perms,
                         const SessionDeps& deps, const secure::SecureOptions& options,
                         const CheckedGuess& checked = {}, const AdmitSession& admit = {},
                         const SessionStarted& started = {});

}  // namespace rd
