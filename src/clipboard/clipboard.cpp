// The portable half of the clipboard agent: which changes go to the peer.
#include "clipboard/clipboard.h"

#include <utility>

#include "protocol/secure_messages.h"

namespace rd {

void ClipboardFilter::set_from_peer(const std::string& utf8) {
    std::lock_guard lock(mutex_);
    last_ = utf8;
}

ClipboardFilter::Verdict ClipboardFilter::local_change(const std::string& utf8) {
    if (utf8.empty()) return Verdict::Empty;
    if (utf8.size() > CLIPBOARD_TEXT_MAX) return Verdict::TooLarge;
    std::lock_guard lock(mutex_);
    if (utf8 == last_) return Verdict::Unchanged;
    last_ = utf8;
    return Verdict::Send;
}

namespace {

class FilteredClipboard final : public Clipboard {
public:
    explicit FilteredClipboard(std::shared_ptr<ClipboardFilter> filter)
        : filter_(std::move(filter)) {}
    void attach(std::unique_ptr<Clipboard> system) { system_ = std::move(system); }
    void set_text(std::string utf8) override {
        // Remembered before the clipboard changes, so the change it causes is known as ours.
        filter_->set_from_peer(utf8);
        system_->set_text(std::move(utf8));
    }

private:
    std::shared_ptr<ClipboardFilter> filter_;
    std::unique_ptr<Clipboard> system_;
};

}  // namespace

Result<std::unique_ptr<Clipboard>> start_clipboard(ClipboardEvents events) {
    auto filter = std::make_shared<ClipboardFilter>();
    auto shared = std::make_shared<ClipboardEvents>(std::move(events));
    ClipboardSeen seen;
    seen.seen = [filter, shared](std::string utf8) {
        switch (filter->local_change(utf8)) {
            case ClipboardFilter::Verdict::Send:
                if (shared->changed) shared->changed(std::move(utf8));
                break;
            case ClipboardFilter::Verdict::TooLarge:
                if (shared->too_large) shared->too_large();
                break;
            case ClipboardFilter::Verdict::Unchanged:
            case ClipboardFilter::Verdict::Empty:
                break;
        }
    };
    seen.current_too = shared->current_too;
    seen.too_large = [shared] {
        if (shared->too_large) shared->too_large();
    };
    auto system = start_system_clipboard(std::move(seen));
    if (!system) return fail(system.error());
    auto out = std::make_unique<FilteredClipboard>(filter);
    out->attach(std::move(*system));
    return std::unique_ptr<Clipboard>(std::move(out));
}

}  // namespace rd
