#pragma once

// One running instance of the desktop program per executable name: the
// first start takes the instance lock of its name and listens on a local
// socket of that name in the runtime folder; a second start finds it there
// and passes it the command its first argument asks for, then ends. A copy
// of the executable under another name is an instance of its own.
//
// The commands are the window messages the instances exchange, one line
// each: "1027 <w>" (w 0: show the already-running notice, 1: show the main
// window, 2: end at once), "1028 <w>" (end at once), "caption <text>" (the
// main window's caption set from outside: "CLOSE" ends the instance).

#include <QObject>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/file_lock.h"
#include "util/status.h"

class QLocalServer;

namespace corvane::jobs {

struct InstanceMessage {
    int message = 0;  // 1027 or 1028; 0 for a caption
    int wParam = 0;
    std::string text;  // the caption
    bool operator==(const InstanceMessage&) const = default;
};

// What a second start sends for its first argument (nullopt: none): none
// gives (1027, 0); "0" (1027, 1); "/X" and "/x" (1027, 2) then (1028, 2);
// anything else nothing.
std::vector<InstanceMessage> SecondStartMessages(const std::optional<std::string>& firstArgument);

class InstanceServer final : public QObject {
public:
    ~InstanceServer() override;
    // Becomes the running instance of `name` (the executable's base name).
    // Ok(nullptr) when another instance of that name runs. Errors when the
    // runtime folder cannot be used.
    static Result<std::unique_ptr<InstanceServer>> Become(const std::string& name);
    // Told of every command a second start sends, on this thread.
    void setOnMessage(std::function<void(const InstanceMessage&)> onMessage) {
        onMessage_ = std::move(onMessage);
    }

private:
    InstanceServer(util::FileLock lock, std::string path);
    void accept();

    util::FileLock lock_;
    std::string path_;
    QLocalServer* server_ = nullptr;
    std::function<void(const InstanceMessage&)> onMessage_;
};

// Sends the messages to the running instance of `name`. Ok when there is
// none (nothing to tell) as when they were sent; an error only when the
// instance is there but cannot be reached.
Status SendToRunningInstance(const std::string& name, const std::vector<InstanceMessage>& messages);

}  // namespace corvane::jobs
