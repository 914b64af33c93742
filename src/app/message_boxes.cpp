#include "app/message_boxes.h"

#include <QMessageBox>

namespace corvane::app {

void ErrorBox(QWidget* parent, const QString& message) {
    QMessageBox::critical(parent, QStringLiteral("Corvane"), message, QMessageBox::Ok);
}

bool ConfirmBox(QWidget* parent, const QString& message) {
    return QMessageBox::question(parent, QStringLiteral("Corvane"), message,
                                 QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::Yes) == QMessageBox::Yes;
}

bool OkCancelBox(QWidget* parent, const QString& message) {
    return QMessageBox::question(parent, QStringLiteral("Corvane"), message,
                                 QMessageBox::Ok | QMessageBox::Cancel,
                                 QMessageBox::Ok) != QMessageBox::Cancel;
}

void NoticeBox(QWidget* parent, const QString& message) {
    QMessageBox::information(parent, QStringLiteral("Corvane"), message, QMessageBox::Ok);
}

bool WindowPrompts::ask(const std::string& question) {
    if (!interactive) return headless_.ask(question);
    return ConfirmBox(parent_, QString::fromStdString(question));
}

void WindowPrompts::notice(const std::string& text) {
    if (!interactive) {
        headless_.notice(text);
    } else if (!quietNotices) {
        NoticeBox(parent_, QString::fromStdString(text));
    }
}

}  // namespace corvane::app
