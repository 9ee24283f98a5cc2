#include "clipboard/clipboard.h"

namespace rd {

Result<std::unique_ptr<Clipboard>> start_system_clipboard(ClipboardSeen) {
    return fail(ErrorKind::Other, "no clipboard agent on this system");
}

}  // namespace rd
