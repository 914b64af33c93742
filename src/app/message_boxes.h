#pragma once

// The window's message boxes: errors, Yes/No questions and notices, and the
// job table's prompts (a missing folder, the server notice) as boxes.

#include <QString>
#include <string>

#include "jobs/job_hooks.h"

class QWidget;

namespace corvane::app {

// An error with an OK button.
void ErrorBox(QWidget* parent, const QString& message);
// A Yes/No question; true for Yes.
bool ConfirmBox(QWidget* parent, const QString& message);
// A question with OK and Cancel; true unless Cancel.
bool OkCancelBox(QWidget* parent, const QString& message);
// A plain notice with an OK button.
void NoticeBox(QWidget* parent, const QString& message);

// The job table's questions and notices: as message boxes over `parent`
// while the window's own editor saves (interactive); otherwise, for changes
// that come through the control channel and for the scheduler's own posts,
// answered as the daemon answers them (a missing folder is made, notices go
// to standard error), so no box waits for a user who is not there.
class WindowPrompts final : public jobs::JobPrompts {
public:
    explicit WindowPrompts(QWidget* parent = nullptr) : parent_(parent) {}
    bool ask(const std::string& question) override;
    void notice(const std::string& text) override;
    bool interactive = false;
    // Set while the editor saves what it has told the user already.
    bool quietNotices = false;

private:
    QWidget* parent_;
    jobs::HeadlessPrompts headless_;
};

}  // namespace corvane::app
