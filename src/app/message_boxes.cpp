/*
 * Thin wrappers over QMessageBox's static dialogs, each titled with the application name, plus the
 * job table's prompts, which never open a box: a preset answer or the quiet flag decides,
 * otherwise the headless prompts answer.
 */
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

// Compares against Cancel rather than Ok, so only a Cancel result gives false.
bool OkCancelBox(QWidget* parent, const QString& message) {
    return QMessageBox::question(parent, QStringLiteral("Corvane"), message,
                                 QMessageBox::Ok | QMessageBox::Cancel,
                                 QMessageBox::Ok) != QMessageBox::Cancel;
}

void NoticeBox(QWidget* parent, const QString& message) {
    QMessageBox::information(parent, QStringLiteral("Corvane"), message, QMessageBox::Ok);
}

bool WindowPrompts::ask(const std::string& question) {
    return answer ? *answer : headless_.ask(question);
}

void WindowPrompts::notice(const std::string& text) {
    if (!quietNotices) headless_.notice(text);
}

}  // namespace corvane::app
