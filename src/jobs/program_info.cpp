#include "jobs/program_info.h"

#include <pwd.h>
#include <unistd.h>

#include <QFileInfo>
#include <QHostAddress>
#include <QHostInfo>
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
    const QHostInfo host = QHostInfo::fromName(QSysInfo::machineHostName());
    for (const QHostAddress& a : host.addresses()) {
        if (a.protocol() == QAbstractSocket::IPv4Protocol) {
            info.address = a.toString().toStdString();
            break;
        }
    }
    if (info.address.empty() && !host.addresses().isEmpty()) {
        info.address = host.addresses().first().toString().toStdString();
    }
    info.exePath = exePath;
    const QFileInfo exe(QString::fromStdString(exePath));
    if (exe.exists()) info.exeDate = exe.lastModified().toString(kStamp).toStdString();
    return info;
}

}  // namespace corvane::jobs
