/*
 * Shows a notice that slides out of the screen's panel, stays, then slides back and deletes
 * itself. popUp picks the screen and edge, and the step timer moves shown_ by kStep per tick.
 * FrameAt turns shown_ into the window geometry and origin_, where paintEvent draws the full
 * notice. At full size the stay timer starts, and its timeout or a close-mark click reverses the
 * steps down to zero.
 */
#include "app/task_bar_notice.h"

#include <QCursor>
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

TaskBarNotice::Edge TaskBarNotice::PanelEdge(const QRect& screen, const QRect& available) {
    // How far the work area is inset from each screen side. For example, a 40-pixel bottom panel
    // on a 1080-high screen gives 1079 - 1039 = 40 and gaps {40,0,0,0}, so the bottom wins.
    const int gaps[] = {screen.bottom() - available.bottom(), available.top() - screen.top(),
                        available.left() - screen.left(), screen.right() - available.right()};
    const Edge edges[] = {Edge::kBottom, Edge::kTop, Edge::kLeft, Edge::kRight};
    int best = 0;
    for (int i = 1; i < 4; ++i) {
        if (gaps[i] > gaps[best]) best = i;
    }
    // Ties go to the earlier entry in bottom, top, left, right order, and with no inset at all the
    // bottom is assumed.
    return gaps[best] > 0 ? edges[best] : Edge::kBottom;
}

TaskBarNotice::Frame TaskBarNotice::FrameAt(Edge edge, const QRect& a, int shown) {
    switch (edge) {
        case Edge::kTop:
            // For a top panel the window hangs from the work area's top, and the origin lifts the
            // drawing by its hidden part. For example, shown 24 gives origin y 24 - 101 = -77, so
            // the drawing's bottom 24 rows show.
            return {QRect(a.right() + 1 - kWidth, a.top(), kWidth, shown),
                    QPoint(0, shown - kHeight)};
        case Edge::kLeft:
            return {QRect(a.left(), a.bottom() + 1 - kHeight, shown, kHeight),
                    QPoint(shown - kWidth, 0)};
        case Edge::kRight:
            return {QRect(a.right() + 1 - shown, a.bottom() + 1 - kHeight, shown, kHeight),
                    QPoint(0, 0)};
        case Edge::kBottom:
            break;
    }
    return {QRect(a.right() + 1 - kWidth, a.bottom() + 1 - shown, kWidth, shown), QPoint(0, 0)};
}

void TaskBarNotice::popUp(int seconds) {
    stay_->setInterval(seconds * 1000);
    // The screen the pointer is on holds the panel the user looks at.
    const QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen) screen = QGuiApplication::primaryScreen();
    area_ = screen ? screen->availableGeometry() : QRect(0, 0, 800, 600);
    edge_ = screen ? PanelEdge(screen->geometry(), area_) : Edge::kBottom;
    shown_ = 0;
    // One step before show, so the window first appears kStep pixels out at its proper place
    // rather than at a default geometry.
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
    const int full = FullExtent(edge_);
    if (!closing_ && shown_ >= full) {
        shown_ = full;
        timer_->stop();
        stay_->start();
    }
    const Frame frame = FrameAt(edge_, area_, shown_);
    origin_ = frame.origin;
    setGeometry(frame.geometry);
    update();
}

QRect TaskBarNotice::closeMark() const {
    return QRect(kWidth - 18, 4, 14, 14);
}

void TaskBarNotice::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(origin_);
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
    // The click is mapped back into drawing coordinates by subtracting origin_, because closeMark
    // is given relative to the full drawing and not to the partly revealed window.
    if (closeMark().contains(event->position().toPoint() - origin_)) close();
}

}  // namespace corvane::app
