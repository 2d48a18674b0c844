// The desktop clipboard (CLIPBOARD selection) for texts that must not linger in our memory.
//
// The text we put on the clipboard is served from a buffer of ours that is zeroed when the
// clipboard lets it go (another owner took over, or a new text replaced it); a text read back is
// copied into a SecretString and the library's buffer is zeroed before it is freed. The text is
// not handed to a clipboard manager for keeping.
//
// Threads: both calls may be made from any thread; they run on the GTK main context (which some
// thread must be iterating) and wait for it. Failure texts are the clipboard's descriptions.
#pragma once

#include <expected>
#include <string>

#include "platform/base/secret.hpp"

namespace ostrel::shell {

std::expected<void, std::string> write_clipboard_text(const SecretString& text);

// The clipboard's current text; a failure when it holds no text.
std::expected<SecretString, std::string> read_clipboard_text();

}  // namespace ostrel::shell
