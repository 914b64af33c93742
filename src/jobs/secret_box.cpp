/*
 * Keeps one 32-byte key in a file that only its owner may read, and uses it to seal stored
 * passwords with libsodium's secretbox. OpenKeyFile reads the key file; on NotFound it creates the
 * file with a random key and reads it again, so processes that start together for the first time
 * end up on the same key. seal() yields the prefix followed by Base64 of nonce, tag and
 * ciphertext, and open() reverses this, failing on any change or on a different key. A SecretBox
 * owns its copy of the key and wipes it on move and on destruction.
 */
#include "jobs/secret_box.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "util/paths.h"

namespace corvane::jobs {

namespace {

constexpr std::size_t kKeyBytes = crypto_secretbox_KEYBYTES;
static_assert(kKeyBytes == 32);
// ReadKeyFile's std::array<unsigned char, 32> and the messages that name 32 bytes rely on this
// size.
static_assert(crypto_secretbox_NONCEBYTES == 24 && crypto_secretbox_MACBYTES == 16,
              "SealedLength assumes these sizes");

// A negative result from the single sodium_init call is returned again on every later call, so
// each entry point can check it cheaply.
Status SodiumReady() {
    static const int rc = sodium_init();  // thread-safe once; 1 means "already done"
    if (rc < 0) return Status::Failed("libsodium could not be initialised");
    return Status::Ok();
}

std::string SystemReason(int err) {
    return std::strerror(err);
}

// Closes the descriptor when the scope ends, so every early return in the key file code closes it.
// Copying is deleted so that the descriptor is closed only once.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Loops until all n bytes are written, because write() may take fewer. An interrupted call (EINTR)
// is retried, not reported.
Status WriteAll(int fd, const unsigned char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return Status::IoError(SystemReason(errno));
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return Status::Ok();
}

std::string FolderOf(const std::string& path) {
    return std::filesystem::path(path).parent_path().string();
}

// Parents are created with default modes and their errors are ignored; only the last folder gets
// 0700. An existing folder is accepted if stat shows a directory.
Status MakePrivateFolder(const std::string& folder) {
    std::error_code ec;
    const std::filesystem::path parent = std::filesystem::path(folder).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return Status::IoError("cannot create the folder " + folder + ": " + SystemReason(errno));
    }
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return Status::IoError(folder + " is not a folder");
    }
    // An existing folder that group or others can reach is tightened to 0700, but only when this
    // user owns it; chmod's result is not checked.
    if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) ::chmod(folder.c_str(), 0700);
    return Status::Ok();
}

// Reads and checks an existing key file. NotFound when there is none.
Status ReadKeyFile(const std::string& path, std::array<unsigned char, 32>& key) {
    // With O_NOFOLLOW, a symbolic link makes open fail with ELOOP, which gets its own message.
    const int raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (raw < 0) {
        const int err = errno;
        if (err == ENOENT) return Status::NotFound("no key file " + path);
        if (err == ELOOP) {
            return Status::Failed("the secret key file " + path +
                                  " is a symbolic link; replace it by the file itself (chmod 600)");
        }
        return Status::IoError("cannot read the secret key file " + path + ": " +
                               SystemReason(err));
    }
    Fd fd(raw);
    struct stat st {};
    // fstat on the open descriptor checks the very file that will be read, whatever the name
    // points to later.
    if (::fstat(fd.get(), &st) != 0) {
        return Status::IoError("cannot read the secret key file " + path + ": " +
                               SystemReason(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return Status::Failed("the secret key file " + path + " is not a regular file");
    }
    // The file must belong to the effective user; the message gives both user ids and the commands
    // that repair it.
    if (st.st_uid != ::geteuid()) {
        return Status::Failed("the secret key file " + path + " belongs to user id " +
                              std::to_string(st.st_uid) + ", not to you (user id " +
                              std::to_string(::geteuid()) +
                              "); make it yours (chown) and run chmod 600 " + path);
    }
    // Any group or other permission bit fails the check; mode 0640, for example, is shown as 0640.
    // The 8-byte buffer holds four octal digits and the terminator.
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return Status::Failed("the secret key file " + path +
                              " may be read by group or others (mode " + mode +
                              "); run chmod 600 " + path);
    }
    // The buffer holds one byte more than a key. A 32-byte file fills 32 bytes and then reads end
    // of file, while a longer file reaches 33 and is reported as more than 32 without reading the
    // rest.
    unsigned char buf[kKeyBytes + 1];
    std::size_t got = 0;
    while (got < sizeof buf) {
        const ssize_t r = ::read(fd.get(), buf + got, sizeof buf - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            return Status::IoError("cannot read the secret key file " + path + ": " +
                                   SystemReason(errno));
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    if (got != kKeyBytes) {
        sodium_memzero(buf, sizeof buf);
        return Status::Corruption("the secret key file " + path + " holds " +
                                  (got > kKeyBytes ? "more than 32" : std::to_string(got)) +
                                  " bytes instead of 32; it is damaged. Put back a copy of it, or "
                                  "remove it and enter the job passwords again");
    }
    std::memcpy(key.data(), buf, kKeyBytes);
    sodium_memzero(buf, sizeof buf);
    return Status::Ok();
}

// Creates the key file with a fresh key. Ok also when another process made
// it first (the caller then reads that one).
Status CreateKeyFile(const std::string& path) {
    // The folder must exist before mkostemp can create the temporary file in it.
    const std::string folder = FolderOf(path);
    if (Status s = MakePrivateFolder(folder); !s.ok()) return s;
    unsigned char key[kKeyBytes];
    randombytes_buf(key, sizeof key);
    auto fail = [&](const std::string& what, int err) {
        sodium_memzero(key, sizeof key);
        return Status::IoError("cannot create the secret key file " + path + " (" + what +
                               "): " + SystemReason(err));
    };

    // The whole key goes into a private temporary file that is then linked
    // into place: link() fails when the name exists, and a reader never sees
    // a half-written key.
    std::string temp = folder + "/.secret.key.XXXXXX";
    // mkostemp replaces XXXXXX in temp with a unique name and opens that file exclusively.
    const int raw = ::mkostemp(temp.data(), O_CLOEXEC);
    if (raw < 0) return fail("temporary file", errno);
    {
        Fd fd(raw);
        ::fchmod(fd.get(), 0600);
        if (Status s = WriteAll(fd.get(), key, sizeof key); !s.ok()) {
            ::unlink(temp.c_str());
            return fail("write", errno);
        }
        // Flushing before the link keeps the final name from ever pointing at a key that is not
        // yet on disk.
        if (::fsync(fd.get()) != 0) {
            const int err = errno;
            ::unlink(temp.c_str());
            return fail("flush", err);
        }
    }
    // EEXIST means another process linked its key first. The temporary name is removed in every
    // case, so only the final name remains.
    int linkErr = ::link(temp.c_str(), path.c_str()) == 0 ? 0 : errno;
    ::unlink(temp.c_str());
    if (linkErr != 0 && linkErr != EEXIST) {
        // A file system without hard links: create the name exclusively instead.
        const int direct =
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (direct < 0) {
            // Another process created the file in between; Ok lets the caller read that process's
            // key.
            if (errno == EEXIST) {
                sodium_memzero(key, sizeof key);
                return Status::Ok();
            }
            return fail("create", errno);
        }
        Fd fd(direct);
        // A failed write or flush removes the partly written file, so a later start does not find
        // a short key.
        if (Status s = WriteAll(fd.get(), key, sizeof key); !s.ok() || ::fsync(fd.get()) != 0) {
            const int err = errno;
            ::unlink(path.c_str());
            return fail("write", err);
        }
    }
    sodium_memzero(key, sizeof key);
    // Flushing the folder makes the new name itself durable; a failure here is not reported.
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return Status::Ok();
}

}  // namespace

// XDG_CONFIG_HOME counts only when it is an absolute path; otherwise the base is HomeFolder() plus
// /.config. Trailing slashes are dropped, so /cfg// gives /cfg/Corvane/secret.key.
std::string SecretKeyPath() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    if (config && config[0] == '/') {
        base = config;
    } else {
        base = util::HomeFolder() + "/.config";
    }
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return base + "/Corvane/secret.key";
}

bool IsSealed(std::string_view stored) {
    return stored.starts_with(kSealedPrefix);
}

Result<SecretBox> SecretBox::Open() {
    return OpenKeyFile(SecretKeyPath());
}

Result<SecretBox> SecretBox::OpenKeyFile(const std::string& path) {
    if (Status s = SodiumReady(); !s.ok()) return s;
    SecretBox box;
    box.path_ = path;
    Status s = ReadKeyFile(path, box.key_);
    // Only a missing file leads to creation. A wrong owner, mode or size is returned as it is, so
    // an existing key file is never replaced.
    if (s.code() == StatusCode::kNotFound) {
        if (Status c = CreateKeyFile(path); !c.ok()) return c;
        // The file is read again instead of keeping the generated key, because CreateKeyFile may
        // have lost a race and the file may hold another process's key.
        s = ReadKeyFile(path, box.key_);
    }
    if (!s.ok()) return s;
    return box;
}

// The source's key is zeroed, so a moved-from box holds no key material.
SecretBox::SecretBox(SecretBox&& other) noexcept : key_(other.key_), path_(std::move(other.path_)) {
    sodium_memzero(other.key_.data(), other.key_.size());
}

SecretBox& SecretBox::operator=(SecretBox&& other) noexcept {
    if (this != &other) {
        key_ = other.key_;
        path_ = std::move(other.path_);
        sodium_memzero(other.key_.data(), other.key_.size());
    }
    return *this;
}

SecretBox::~SecretBox() {
    sodium_memzero(key_.data(), key_.size());
}

// Empty text seals to empty text with no prefix, and open() turns that back into empty text. Each
// call draws a fresh 24-byte nonce, so the same password seals differently every time. A 5-byte
// password gives 24 + 16 + 5 = 45 raw bytes and 60 Base64 characters.
std::string SecretBox::seal(std::string_view clear) const {
    if (clear.empty()) return {};
    std::vector<unsigned char> raw(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES +
                                   clear.size());
    randombytes_buf(raw.data(), crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(raw.data() + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(clear.data()), clear.size(),
                          raw.data(), key_.data());
    std::string out(kSealedPrefix);
    // The encoded length includes a terminating zero (61 for 45 bytes), which the resize after
    // encoding drops.
    const std::size_t b64 = sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL);
    std::string text(b64, '\0');
    sodium_bin2base64(text.data(), text.size(), raw.data(), raw.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.resize(std::strlen(text.c_str()));
    out += text;
    return out;
}

Result<std::string> SecretBox::open(std::string_view stored) const {
    if (stored.empty()) return std::string();
    if (!IsSealed(stored)) return Status::Corruption("the stored password is not in sealed form");
    const std::string_view b64 = stored.substr(kSealedPrefix.size());
    // Base64 decodes to fewer bytes than its text has characters, so b64.size() bytes are enough.
    std::vector<unsigned char> raw(b64.size());
    std::size_t rawLen = 0;
    // Fewer than 40 bytes cannot hold a nonce and a tag, and empty passwords are never sealed, so
    // such text counts as damaged.
    if (sodium_base642bin(raw.data(), raw.size(), b64.data(), b64.size(), nullptr, &rawLen, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        rawLen < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
        return Status::Corruption("the stored password is damaged");
    }
    const std::size_t cipherLen = rawLen - crypto_secretbox_NONCEBYTES;
    // For 45 raw bytes, cipherLen is 21 (tag plus ciphertext) and the clear text is 5 bytes.
    std::string clear(cipherLen - crypto_secretbox_MACBYTES, '\0');
    // A failed tag check means the text was changed or was sealed under another key. The two cases
    // cannot be told apart, so the message names both and gives the key file's path.
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(clear.data()),
                                   raw.data() + crypto_secretbox_NONCEBYTES, cipherLen, raw.data(),
                                   key_.data()) != 0) {
        return Status::Corruption(
            "the stored password is damaged or was sealed under another key (" + path_ +
            "); enter it again");
    }
    return clear;
}

}  // namespace corvane::jobs
