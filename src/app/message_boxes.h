#pragma once

// The window's message boxes: errors, Yes/No questions and notices, and the
// job table's prompts (a missing folder, the server notice) as boxes.

#include <QString>
#include <optional>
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

// The job table's questions and notices as the window answers them: never
// with a box, since a question asked from inside the table would turn the
// event loop while the table is half-way through a change (a change coming
// through the control channel, a run's result, could then cut in). By
// default they are answered as the daemon answers them (a missing folder is
// made, notices go to standard error); while the window applies its own
// editor's change, with the answer the user has given already.
class WindowPrompts final : public jobs::JobPrompts {
public:
    bool ask(const std::string& question) override;
    void notice(const std::string& text) override;
    // The user's answer to the folder question for the change being
    // applied; unset: the daemon's answer.
    std::optional<bool> answer;
    // Set while the editor saves what it has told the user already.
    bool quietNotices = false;

private:
    jobs::HeadlessPrompts headless_;
};

}  // namespace corvane::app
