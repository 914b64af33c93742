#pragma once

// Every kernel call the program makes on files and folders, behind one small
// interface so that tests can make any step fail (a full disk, an I/O error,
// a refused unlink or rename, a folder that cannot be listed) and check that
// nothing is lost.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "util/status.h"

namespace corvane::util {

// One entry of a folder as listFolder() reports it.
struct FolderEntry {
    std::string name;
    // A folder itself; a symbolic link to a folder is not one.
    bool isDirectory = false;
    // A regular file itself, as the folder says (no stat); false for a
    // link, and where the folder does not say (IsRegularEntry asks then).
    bool isFile = false;
};

// Each call behaves like the system call of the same name: it returns -1
// (nullptr where the call returns a pointer) and sets errno on failure.
// System() forwards to the kernel; a test derives from FileOps and overrides
// the calls it wants to fail. Implementations must be safe to call from any
// thread when the caller shares one instance between threads (System() is).
class FileOps {
public:
    FileOps() = default;
    FileOps(const FileOps&) = delete;
    FileOps& operator=(const FileOps&) = delete;
    virtual ~FileOps();

    virtual int open(const char* path, int flags, mode_t mode);
    virtual ssize_t read(int fd, void* data, size_t size);
    virtual ssize_t pread(int fd, void* data, size_t size, off_t offset);
    virtual ssize_t write(int fd, const void* data, size_t size);
    virtual ssize_t pwrite(int fd, const void* data, size_t size, off_t offset);
    virtual int fstat(int fd, struct stat* st);
    virtual int fsync(int fd);
    // Flushes the whole file system that holds the file fd is open on.
    virtual int syncfs(int fd);
    virtual int ftruncate(int fd, off_t length);
    virtual int close(int fd);
    // stat follows symbolic links, lstat does not.
    virtual int stat(const char* path, struct stat* st);
    virtual int lstat(const char* path, struct stat* st);
    virtual int rename(const char* from, const char* to);
    virtual int unlink(const char* path);
    virtual int mkdir(const char* path, mode_t mode);
    virtual int rmdir(const char* path);
    // Replaces *entries with the entries of the folder at path (links to a
    // folder followed, like opendir), without "." and "..", in no particular
    // order. On failure *entries holds what was read before it.
    virtual int listFolder(const char* path, std::vector<FolderEntry>* entries);

    // The process-wide instance that calls the kernel. Never destroyed before
    // the last static object that might use it.
    static FileOps& System();
};

// Hands every call to another FileOps: the base of the decorators that
// change a few calls and pass the others on unchanged.
class ForwardingFileOps : public FileOps {
public:
    explicit ForwardingFileOps(FileOps& inner) : inner_(inner) {}

    int open(const char* path, int flags, mode_t mode) override {
        return inner_.open(path, flags, mode);
    }
    ssize_t read(int fd, void* data, size_t size) override { return inner_.read(fd, data, size); }
    ssize_t pread(int fd, void* data, size_t size, off_t offset) override {
        return inner_.pread(fd, data, size, offset);
    }
    ssize_t write(int fd, const void* data, size_t size) override {
        return inner_.write(fd, data, size);
    }
    ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) override {
        return inner_.pwrite(fd, data, size, offset);
    }
    int fstat(int fd, struct stat* st) override { return inner_.fstat(fd, st); }
    int fsync(int fd) override { return inner_.fsync(fd); }
    int syncfs(int fd) override { return inner_.syncfs(fd); }
    int ftruncate(int fd, off_t length) override { return inner_.ftruncate(fd, length); }
    int close(int fd) override { return inner_.close(fd); }
    int stat(const char* path, struct stat* st) override { return inner_.stat(path, st); }
    int lstat(const char* path, struct stat* st) override { return inner_.lstat(path, st); }
    int rename(const char* from, const char* to) override { return inner_.rename(from, to); }
    int unlink(const char* path) override { return inner_.unlink(path); }
    int mkdir(const char* path, mode_t mode) override { return inner_.mkdir(path, mode); }
    int rmdir(const char* path) override { return inner_.rmdir(path); }
    int listFolder(const char* path, std::vector<FolderEntry>* entries) override {
        return inner_.listFolder(path, entries);
    }

protected:
    FileOps& inner_;
};

// Compositions of the calls above. They make every call through ops, so a
// test that fails one call fails these where they would meet it. Each
// returns 0, or -1 with errno set by the call that failed.

// True when path is a regular file (links followed) / a folder (likewise).
bool IsRegularFile(FileOps& ops, const std::string& path);
// The size of the regular file at path; 0 when there is none.
std::int64_t RegularFileSize(FileOps& ops, const std::string& path);
bool IsFolder(FileOps& ops, const std::string& path);
// Whether the entry e of folder (ending in "/") is a regular file, links
// followed: as IsRegularFile, with no stat where the listing said so.
bool IsRegularEntry(FileOps& ops, const std::string& folder, const FolderEntry& e);

// The whole contents of a file, read until its end (interrupted reads
// retried). NotFound when it is missing, IoError naming the path and the
// system's reason otherwise.
Result<std::string> ReadFileBytes(FileOps& ops, const std::string& path);

// Makes the folder path and any missing parents (mode 0777 before the
// umask). An existing folder is no error; a file in its place is (EEXIST).
int MakeFolders(FileOps& ops, const std::string& path);

// Makes a new folder named prefix + six random characters (mode 0700),
// never one that exists already, and puts its path in *made.
int MakeUniqueFolder(FileOps& ops, const std::string& prefix, std::string* made);

// Removes path with everything in it: a file or link is unlinked, a folder
// emptied and removed; links are removed, never followed. A missing path is
// no error. Stops at the first call that fails, leaving what it had not
// reached yet.
int RemoveTree(FileOps& ops, const std::string& path);

}  // namespace corvane::util
