#pragma once

// Passwords at rest: sealed with libsodium's secretbox (XSalsa20-Poly1305)
// under a per-user key kept in a file only the user can read. No desktop
// keyring: the daemon must never wait on one.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "util/status.h"

namespace corvane::jobs {

// Marks a stored value as sealed; the rest is base64 of nonce + ciphertext.
inline constexpr std::string_view kSealedPrefix = "enc1:";

// Length in characters of the stored form of a clear text of `clearBytes` bytes.
constexpr std::size_t SealedLength(std::size_t clearBytes) {
    const std::size_t raw = 24 + 16 + clearBytes;  // nonce + MAC + text
    return kSealedPrefix.size() + 4 * ((raw + 2) / 3);
}

// $XDG_CONFIG_HOME/Corvane/secret.key (XDG_CONFIG_HOME unset or relative:
// ~/.config/Corvane/secret.key).
std::string SecretKeyPath();

// True when `stored` is in the sealed form (it may still be damaged).
bool IsSealed(std::string_view stored);

// Holds one key in memory (wiped on destruction). Not copyable.
class SecretBox {
public:
    // Reads the key file at SecretKeyPath(), creating it (and its folder,
    // mode 0700) on first use.
    static Result<SecretBox> Open();
    // Reads the key file at `path`, creating it when missing: written to a
    // private temporary file and then linked into place, so two processes
    // starting together never make two keys (the loser reads the winner's).
    // A key file that group or others may read, that another user owns, that
    // is not a regular file or that does not hold exactly 32 bytes is refused
    // with an error naming the file and what to do.
    static Result<SecretBox> OpenKeyFile(const std::string& path);

    SecretBox(SecretBox&& other) noexcept;
    SecretBox& operator=(SecretBox&& other) noexcept;
    SecretBox(const SecretBox&) = delete;
    SecretBox& operator=(const SecretBox&) = delete;
    ~SecretBox();

    // The stored form of `clear`: kSealedPrefix + base64(nonce + ciphertext),
    // a fresh random nonce each time. An empty text stays empty.
    std::string seal(std::string_view clear) const;
    // The clear text of a stored form; empty stays empty. Corruption when the
    // value is not in the sealed form, is damaged, or was sealed under
    // another key; the message never contains the value.
    Result<std::string> open(std::string_view stored) const;

    const std::string& keyPath() const { return path_; }

private:
    SecretBox() = default;
    std::array<unsigned char, 32> key_{};
    std::string path_;  // the key file, for messages
};

}  // namespace corvane::jobs
