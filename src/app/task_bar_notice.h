#pragma once

// The task-bar notice: a borderless rounded window of 191 x 101 with a
// title line, a text line and a close mark, that grows out of the bottom
// right corner of the screen's work area by 8 pixels every 30 ms, stays the
// given seconds (or until its close mark is clicked), shrinks back the same
// way and deletes itself.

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
    int shown_ = 0;  // pixels out of the panel
    bool closing_ = false;
};

}  // namespace corvane::app
