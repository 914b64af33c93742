#pragma once

// The progress notice of a backup or restore run: a borderless 191 x 101
// window that grows out of the panel by 8 pixels every 30 ms, carries a
// title, a message line the run rewrites, a "cancel job" and a "hide" link
// and a close mark, and shrinks back into the panel and deletes itself when
// closed. One notice is current at a time; the runs reach it only through
// the free functions below.
//
// The form and the notice functions belong to the GUI thread. The stop
// request may be read and cleared from any thread.

#include <QRect>
#include <QWidget>

#include "app/task_bar_notice.h"

class QLabel;
class QTimer;

namespace corvane::app {

class TaskMessageForm final : public QWidget {
    Q_OBJECT

public:
    // The size and pace of the task-bar notice.
    static constexpr int kWidth = TaskBarNotice::kWidth;
    static constexpr int kHeight = TaskBarNotice::kHeight;
    static constexpr int kStep = TaskBarNotice::kStep;
    static constexpr int kStepMs = TaskBarNotice::kStepMs;
    static constexpr int kMargin = 5;  // between the notice and the screen's edge

    using Edge = TaskBarNotice::Edge;

    // Where a notice sits, fixed for its life. `base` is the coordinate of
    // the window's side that meets the panel: its top (top panel), its
    // bottom edge, exclusive (bottom panel), its left (left panel) or its
    // right edge, exclusive (right panel). `across` is the window's left
    // (top or bottom panel) or top (side panel).
    struct Anchors {
        Edge edge = Edge::kBottom;
        int base = 0;
        int across = 0;
        bool operator==(const Anchors&) const = default;
    };
    // The anchors on a screen whose work area is `available`; the panel
    // is what the work area leaves out of `screen`.
    static Anchors AnchorsFor(const QRect& screen, const QRect& available);
    // The window at creation: at the anchors, 0 wide (side panel) or 0 high.
    static QRect StartGeometry(const Anchors& anchors);
    // The window after one tick of growing (`grow`) or shrinking from
    // `current`: the dimension across the panel changes by kStep, stops
    // at the full size or 0, and the side at the panel stays put.
    static QRect StepGeometry(const Anchors& anchors, const QRect& current, bool grow);

    // A growing notice at `anchors`; it is shown by the caller. It deletes
    // itself once closed.
    TaskMessageForm(const QString& title, const QString& message, const Anchors& anchors);

    void setMessage(const QString& message);
    QString message() const;
    // Starts closing after `seconds` (none when 0 or less).
    void closeAfter(int seconds);
    // Stops growing and starts sliding back into the panel, from whatever
    // size it has reached.
    void startClosing();
    bool closing() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void step(bool grow);
    void placePanel();

    Anchors anchors_;
    QRect frame_;               // the window as placed (a window manager may report otherwise)
    QWidget* panel_ = nullptr;  // the full-size content, slid within the window
    QLabel* title_ = nullptr;
    QLabel* message_ = nullptr;
    QLabel* cancel_ = nullptr;
    QLabel* hide_ = nullptr;
    QWidget* close_ = nullptr;
    QTimer* grow_ = nullptr;
    QTimer* shrink_ = nullptr;
    QTimer* autoClose_ = nullptr;
};

// Shows a new notice with `title` and `message` on the screen under the
// pointer and makes it the current one; it closes itself after `seconds`
// when that is not 0. Clears the stop request. The form owns itself: the
// pointer goes stale when it has closed (hold it in a QPointer). A notice
// that was current before stays up until its own links or timer close it.
TaskMessageForm* ShowTaskMessage(const QString& title, const QString& message, int seconds);
// Sets the current notice's message line; nothing when there is none.
void SetTaskMessageText(const QString& message);
// Starts closing the current notice; nothing when there is none.
void CloseTaskMessage();
// The current notice, null when none (or once it has closed).
TaskMessageForm* CurrentTaskMessage();

// The process-wide stop request, raised by a notice's "cancel job" link and
// polled by the runs between steps. Any thread.
bool TaskStopRequested();
void ClearTaskStopRequest();

}  // namespace corvane::app
