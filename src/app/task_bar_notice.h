#pragma once

// The task-bar notice: a borderless rounded window of 191 x 101 with a
// title line, a text line and a close mark, that grows out of the panel at
// the panel's far end (the right end of a bottom or top panel, the bottom
// end of a side panel) by 8 pixels every 30 ms, stays the given seconds (or
// until its close mark is clicked), shrinks back the same way and deletes
// itself.

#include <QWidget>

class QTimer;

namespace corvane::app {

class TaskBarNotice final : public QWidget {
    Q_OBJECT

public:
    static constexpr int kWidth = 191;
    static constexpr int kHeight = 101;
    static constexpr int kStep = 8;
    static constexpr int kStepMs = 30;

    enum class Edge { kBottom, kTop, kLeft, kRight };
    // The screen edge the panel sits on: the side where the work area
    // (available) leaves the most of the screen out; the bottom when
    // nothing is left out (no panel, or one that hides itself).
    static Edge PanelEdge(const QRect& screen, const QRect& available);
    // The notice's window when `shown` pixels of it are out of the panel
    // (geometry), and where its full drawing starts within that window
    // (origin: the part nearest the panel is still hidden).
    struct Frame {
        QRect geometry;
        QPoint origin;
    };
    static Frame FrameAt(Edge edge, const QRect& available, int shown);
    // How far the notice grows out of a panel on that edge.
    static int FullExtent(Edge edge) {
        return edge == Edge::kLeft || edge == Edge::kRight ? kWidth : kHeight;
    }

    TaskBarNotice(const QString& title, const QString& text, QWidget* parent = nullptr);
    // Shows it for `seconds`, then lets it go.
    void popUp(int seconds);
    // Starts closing now.
    void close();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void step();
    QRect closeMark() const;

    QString title_;
    QString text_;
    QTimer* timer_ = nullptr;
    QTimer* stay_ = nullptr;
    Edge edge_ = Edge::kBottom;
    QRect area_;     // the work area of the screen
    QPoint origin_;  // where the drawing starts in the window
    int shown_ = 0;  // pixels out of the panel
    bool closing_ = false;
};

}  // namespace corvane::app
