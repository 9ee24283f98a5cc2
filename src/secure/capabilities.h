#pragma once
// The capability set a secure session negotiates: which of our own features each side offers,
// each with the highest version of it that side speaks. A feature is used only when both sides
// offer it, at the lower of the two versions. Features this build does not know are ignored,
// so later features join without breaking these.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace rd::secure {

enum class Feature : std::uint16_t {
    FullKeyboard = 1,  // key down and up by physical key, with modifiers
    Clipboard = 2,     // text clipboard both ways
    // Records sealed with AES-256-GCM instead of XChaCha20-Poly1305; the handshake offers it
    // by itself where this machine has AES instructions.
    AesGcmRecords = 3,
};

struct FeatureVersion {
    std::uint16_t id = 0;
    std::uint16_t version = 0;  // the highest version offered; 0 never appears in a valid set
    bool operator==(const FeatureVersion&) const = default;
};

// At most this many entries in one set on the wire.
inline constexpr std::size_t MAX_FEATURES = 64;

class Capabilities {
public:
    Capabilities() = default;
    // Builds a set from entries in any order; a repeated id keeps its highest version, and a
    // version of 0 is dropped (a feature not offered).
    static Capabilities of(const std::vector<FeatureVersion>& entries);

    // Entries sorted by id, ids unique.
    const std::vector<FeatureVersion>& entries() const { return entries_; }
    // The version of `f` in this set, or none when it is absent.
    std::optional<std::uint16_t> version(Feature f) const;
    bool has(Feature f) const { return version(f).has_value(); }
    bool operator==(const Capabilities&) const = default;

private:
    std::vector<FeatureVersion> entries_;
};

// What both ends use: the features in both sets, each at the lower version.
Capabilities negotiate(const Capabilities& ours, const Capabilities& theirs);

}  // namespace rd::secure
