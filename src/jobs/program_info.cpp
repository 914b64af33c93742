#include "jobs/program_info.h"

#include <pwd.h>
#include <unistd.h>

#include <QFileInfo>
#include <QHostAddress>
#include <QNetworkInterface>
#include <QSysInfo>

namespace corvane::jobs {

namespace {

std::string Cut(std::string text) {
    // At most 127 characters, never inside a UTF-8 sequence.
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && ++chars > 127) {
            text.resize(i);
            break;
        }
    }
    return text;
}

const QString kStamp = QStringLiteral("yyyy/MM/dd HH:mm");

}  // namespace

ProgramInfo ReadProgramInfo(const QDateTime& started, const std::string& exePath) {
    ProgramInfo info;
    info.computer = Cut(QSysInfo::machineHostName().toStdString());
    info.started = started.toString(kStamp).toStdString();
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name) {
        info.user = Cut(pw->pw_name);
    }
    // The machine's own addresses, not a name lookup: the host name often
    // resolves to a loopback address (/etc/hosts), and a slow DNS server
    // would hold up the window's start. The first IPv4 address that is not
    // a loopback one wins, then any other that is not, then loopback.
    QHostAddress best;
    int bestRank = 4;
    for (const QHostAddress& a : QNetworkInterface::allAddresses()) {
        const int rank = a.isLoopback() ? 3
                         : a.protocol() == QAbstractSocket::IPv4Protocol
                             ? 0
                             : (a.isLinkLocal() ? 2 : 1);
        if (rank < bestRank) {
            best = a;
            bestRank = rank;
        }
    }
    if (bestRank < 4) info.address = best.toString().toStdString();
    info.exePath = exePath;
    const QFileInfo exe(QString::fromStdString(exePath));
    if (exe.exists()) info.exeDate = exe.lastModified().toString(kStamp).toStdString();
    return info;
}

}  // namespace corvane::jobs
