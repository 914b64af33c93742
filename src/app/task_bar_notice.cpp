#include "app/task_bar_notice.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QTimer>

namespace corvane::app {

TaskBarNotice::TaskBarNotice(const QString& title, const QString& text, QWidget* parent)
    : QWidget(parent, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      title_(title),
      text_(text) {
    setObjectName(QStringLiteral("TTaskBarForm"));
    setAttribute(Qt::WA_DeleteOnClose);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    timer_ = new QTimer(this);
    timer_->setInterval(kStepMs);
    connect(timer_, &QTimer::timeout, this, [this] { step(); });
    stay_ = new QTimer(this);
    stay_->setSingleShot(true);
    connect(stay_, &QTimer::timeout, this, [this] { close(); });
}

void TaskBarNotice::popUp(int seconds) {
    stay_->setInterval(seconds * 1000);
    shown_ = 0;
    step();
    show();
    timer_->start();
}

void TaskBarNotice::close() {
    stay_->stop();
    closing_ = true;
    timer_->start();
}

void TaskBarNotice::step() {
    shown_ += closing_ ? -kStep : kStep;
    if (closing_ && shown_ <= 0) {
        timer_->stop();
        QWidget::close();
        return;
    }
    if (!closing_ && shown_ >= kHeight) {
        shown_ = kHeight;
        timer_->stop();
        stay_->start();
    }
    // Out of the bottom edge of the work area (the panel's side), at its right end.
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 800, 600);
    setGeometry(area.right() - kWidth, area.bottom() - shown_, kWidth, shown_);
    update();
}

QRect TaskBarNotice::closeMark() const {
    return QRect(kWidth - 18, 4, 14, 14);
}

void TaskBarNotice::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(0.5, 0.5, kWidth - 1, kHeight - 1), 8, 8);
    p.fillPath(shape, QColor(0xfd, 0xfd, 0xf0));
    p.setPen(QColor(0x70, 0x70, 0x70));
    p.drawPath(shape);
    QFont bold = font();
    bold.setBold(true);
    p.setFont(bold);
    p.setPen(Qt::black);
    p.drawText(QRect(10, 6, kWidth - 34, 18), Qt::AlignLeft | Qt::AlignVCenter, title_);
    p.setFont(font());
    p.drawText(QRect(10, 30, kWidth - 20, kHeight - 40), Qt::TextWordWrap, text_);
    const QRect mark = closeMark();
    p.drawLine(mark.topLeft() + QPoint(3, 3), mark.bottomRight() - QPoint(3, 3));
    p.drawLine(mark.topRight() + QPoint(-3, 3), mark.bottomLeft() + QPoint(3, -3));
}

void TaskBarNotice::mousePressEvent(QMouseEvent* event) {
    if (closeMark().contains(event->position().toPoint())) close();
}

}  // namespace corvane::app
