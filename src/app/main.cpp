// corvane: the desktop program. One instance per executable name; a second
// start passes its command to the running one and ends. The window lives
// in the tray and schedules the jobs of the data folder, unless a daemon
// already does.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QFileInfo>
#include <QSessionManager>
#include <QSocketNotifier>
#include <QThread>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "app/alias_editor.h"
#include "app/main_window.h"
#include "jobs/instance_channel.h"
#include "util/desktop_places.h"
#include "util/paths.h"

namespace {

// The write end of the pipe a stop signal is passed through to the event
// loop (a signal handler may do little more than write()).
int gSignalPipe[2] = {-1, -1};

void OnStopSignal(int signo) {
    const char byte = static_cast<char>(signo);
    (void)!::write(gSignalPipe[1], &byte, 1);
}

// SIGTERM (the session ending, systemd, kill), SIGINT and SIGHUP end the
// program as its quit button does: the window saves the settings and a run
// going on stops at its next check.
void EndOnStopSignals() {
    if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signo, &sa, nullptr);
    auto* notifier = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [] {
        char byte = 0;
        while (::read(gSignalPipe[0], &byte, 1) > 0) {
        }
        QApplication::exit(0);
    });
}

std::string ExecutablePath() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : exe.string();
}

// Whether a window can be shown at all: without a display, QApplication
// would abort, and a second start (corvane /x from a script or an ssh
// session) has no need of one.
bool HaveDisplay() {
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        if (!qEnvironmentVariableIsEmpty(name)) return true;
    }
    return false;
}

// Makes sure the database engine the program works through is there before
// the window opens. The drivers are linked into the program, so there is
// nothing to fetch; a component downloaded later is checked here.
bool EnsureDatabaseEngine() {
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const bool display = HaveDisplay();
    std::unique_ptr<QCoreApplication> app;
    if (display) {
        app = std::make_unique<QApplication>(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
    } else {
        app = std::make_unique<QCoreApplication>(argc, argv);
    }
    QCoreApplication::setApplicationName(QStringLiteral("Corvane"));
    QCoreApplication::setApplicationVersion(QStringLiteral(CORVANE_VERSION));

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
    if (!display) {
        std::fprintf(stderr,
                     "corvane: no display to show the window on (DISPLAY is not set); "
                     "corvane-cli daemon schedules the jobs without one\n");
        return 0;
    }
    if (!EnsureDatabaseEngine()) return 0;

    auto folder = corvane::util::DataFolder();
    if (!folder.ok()) {
        std::fprintf(stderr, "corvane: %s\n", folder.status().message().c_str());
        return 0;
    }
    EndOnStopSignals();
    corvane::app::MainWindow window(*folder, exe, first);
    // The second argument: the database of a job created now.
    if (argc > 2) window.setDefaultDatabase(argv[2]);
    // The desktop session asks for the state before it ends.
    QObject::connect(qApp, &QGuiApplication::commitDataRequest, &window,
                     [&window](QSessionManager&) { window.saveSettings(); });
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
    window.endRunBeforeQuit();
    // A test connection of the alias editor still going: a moment to end.
    for (int i = 0; i < 100 && corvane::app::AliasEditor::TestsRunning() > 0; ++i) {
        QThread::msleep(50);
    }
    return 0;
}
