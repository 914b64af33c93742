#pragma once

// The shipped message stores of the two windows that compose texts, in store
// order, as the initial lines before any language file is applied. Texts are
// UTF-8 (Traditional Chinese).

#include "i18n/memos.h"

namespace corvane::i18n {

// Memos1 of the main window (34 keys, S_BackUp to S_DefBackPath).
// S_DefBackPath is the user's home folder + "/備份資料", taken from $HOME (or
// the password database when HOME is unset) each time a store is made.
TMemos MainFormMessages();

// Memos1 of the download window (24 keys, S_CannotConnect to S_DownloadSetup).
TMemos DownloadFormMessages();

}  // namespace corvane::i18n
