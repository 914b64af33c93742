// corvane: the desktop program. One instance per executable name; a second
// start passes its command to the running one and ends. The window lives
// in the tray and schedules the jobs of the data folder, unless a daemon
// already does.

#include <QApplication>
#include <QFileInfo>
#include <cstdio>
#include <optional>
#include <string>

#include "app/main_window.h"
#include "jobs/instance_channel.h"
#include "util/desktop_places.h"
#include "util/paths.h"

namespace {

std::string ExecutablePath() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : exe.string();
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Corvane"));
    QApplication::setApplicationVersion(QStringLiteral(CORVANE_VERSION));
    QApplication::setQuitOnLastWindowClosed(false);

    const std::string exe = ExecutablePath();
    // The instance's name: the executable's file name without its extension.
    const std::string name = QFileInfo(QString::fromStdString(exe.empty() ? argv[0] : exe))
                                 .completeBaseName()
                                 .toStdString();
    const std::optional<std::string> first =
        argc > 1 ? std::optional<std::string>(argv[1]) : std::nullopt;

    auto instance = corvane::jobs::InstanceServer::Become(name);
    if (!instance.ok()) {
        std::fprintf(stderr, "corvane: %s\n", instance.status().message().c_str());
        return 0;
    }
    if (!*instance) {
        // A second start: the running instance is told, nothing else happens.
        const auto sent =
            corvane::jobs::SendToRunningInstance(name, corvane::jobs::SecondStartMessages(first));
        if (!sent.ok()) std::fprintf(stderr, "corvane: %s\n", sent.message().c_str());
        return 0;
    }
    (void)corvane::util::UserRegistry::Write("\\SoftWare\\Zelt\\Corvane", "ExePath", exe);
    if (first == "/X" || first == "/x") return 0;

    auto folder = corvane::util::DataFolder();
    if (!folder.ok()) {
        std::fprintf(stderr, "corvane: %s\n", folder.status().message().c_str());
        return 0;
    }
    corvane::app::MainWindow window(*folder, exe, first);
    (*instance)->setOnMessage([&window](const corvane::jobs::InstanceMessage& m) {
        if (m.message == 0) {
            // A caption set from outside: "CLOSE" ends the program.
            if (m.text == "CLOSE") QApplication::exit(0);
        } else if (m.message == 1028 || m.wParam == 2) {
            QApplication::exit(0);
        } else if (m.wParam == 1) {
            window.showAndRaise();
        } else {
            window.showNotice();
        }
    });
    if (window.showAtStart()) window.show();
    (void)QApplication::exec();
    return 0;
}
