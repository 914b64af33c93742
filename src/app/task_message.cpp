#include "app/task_message.h"

#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <algorithm>
#include <atomic>

namespace corvane::app {
namespace {

// The notice the free functions act on. GUI thread only.
QPointer<TaskMessageForm> g_current;
// Polled by runs on their own threads.
std::atomic<bool> g_stopRequested{false};

using Edge = TaskMessageForm::Edge;

bool Sideways(Edge edge) {
    return edge == Edge::kLeft || edge == Edge::kRight;
}

// The window when `extent` pixels of it (across the panel) are out.
QRect GeometryAt(const TaskMessageForm::Anchors& a, int extent) {
    constexpr int w = TaskMessageForm::kWidth;
    constexpr int h = TaskMessageForm::kHeight;
    switch (a.edge) {
        case Edge::kTop:
            return QRect(a.across, a.base, w, extent);
        case Edge::kLeft:
            return QRect(a.base, a.across, extent, h);
        case Edge::kRight:
            return QRect(a.base - extent, a.across, extent, h);
        case Edge::kBottom:
            break;
    }
    return QRect(a.across, a.base - extent, w, extent);
}

}  // namespace

TaskMessageForm::Anchors TaskMessageForm::AnchorsFor(const QRect& screen, const QRect& a) {
    const Edge edge = TaskBarNotice::PanelEdge(screen, a);
    // Exclusive right and bottom of the work area: the panel's inner side
    // when it is on the right or at the bottom.
    const int right = a.x() + a.width();
    const int bottom = a.y() + a.height();
    // The notice keeps one pixel between itself and the panel, and sits at
    // the work area's far end, kMargin from it.
    switch (edge) {
        case Edge::kTop:
            return {edge, a.y() + 1, right - kWidth - kMargin};
        case Edge::kLeft:
            return {edge, a.x() + 1, bottom - kHeight - kMargin};
        case Edge::kRight:
            return {edge, right - 1, bottom - kHeight - kMargin};
        case Edge::kBottom:
            break;
    }
    if (screen.bottom() <= a.bottom()) {
        // Nothing left out: no panel, or one that hides itself, whose edge
        // is unknown. The bottom right corner, kMargin above the screen's
        // edge and growing upward, is where desktops put their notices.
        return {edge, screen.y() + screen.height() - kMargin,
                screen.x() + screen.width() - kWidth - kMargin};
    }
    return {edge, bottom - 1, right - kWidth - kMargin};
}

QRect TaskMessageForm::StartGeometry(const Anchors& anchors) {
    return GeometryAt(anchors, 0);
}

QRect TaskMessageForm::StepGeometry(const Anchors& anchors, const QRect& current, bool grow) {
    const bool sideways = Sideways(anchors.edge);
    const int extent = sideways ? current.width() : current.height();
    const int full = sideways ? kWidth : kHeight;
    return GeometryAt(anchors, grow ? std::min(extent + kStep, full) : std::max(extent - kStep, 0));
}

TaskMessageForm::TaskMessageForm(const QString& title, const QString& message,
                                 const Anchors& anchors)
    : QWidget(nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::WindowDoesNotAcceptFocus),
      anchors_(anchors) {
    setObjectName(QStringLiteral("TTaskMsgForm"));
    setAttribute(Qt::WA_DeleteOnClose);
    setAttribute(Qt::WA_ShowWithoutActivating);
    // The rounded corners are painted; the window around them is clear.
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    QFont face;
    face.setFamilies({QString::fromUtf8("新細明體"), QStringLiteral("PMingLiU"),
                      QStringLiteral("AR PL UMing TW")});
    face.setPixelSize(12);
    setFont(face);

    // All content lives in a full-size panel that the window reveals
    // little by little, so the notice slides out of the panel rather than
    // being cut from its far side.
    panel_ = new QWidget(this);
    panel_->setObjectName(QStringLiteral("Panel"));
    panel_->setFixedSize(kWidth, kHeight);

    title_ = new QLabel(title, panel_);
    title_->setObjectName(QStringLiteral("Label1"));
    QFont bold = face;
    bold.setBold(true);
    title_->setFont(bold);
    title_->setGeometry(11, 9, kWidth - 40, 16);

    message_ = new QLabel(message, panel_);
    message_->setObjectName(QStringLiteral("Label2"));
    message_->setAlignment(Qt::AlignCenter);
    message_->setWordWrap(true);
    QPalette ink = message_->palette();
    ink.setColor(QPalette::WindowText, QColor(35, 50, 75));
    message_->setPalette(ink);
    message_->setGeometry(10, 30, kWidth - 20, 40);

    const auto link = [this](const char* name, const QString& text, int centre) {
        auto* label = new QLabel(text, panel_);
        label->setObjectName(QString::fromLatin1(name));
        QPalette blue = label->palette();
        blue.setColor(QPalette::WindowText, QColor(0, 0, 255));
        label->setPalette(blue);
        label->setCursor(Qt::PointingHandCursor);
        label->adjustSize();
        // Room below the text for the hover underline, which some faces
        // draw under their descent.
        label->setGeometry(centre - label->width() / 2, 74, label->width(), label->height() + 4);
        label->installEventFilter(this);
        return label;
    };
    cancel_ = link("Label3", QString::fromUtf8("取消工作"), kWidth / 3);
    hide_ = link("Label4", QString::fromUtf8("隱藏"), kWidth * 2 / 3);

    close_ = new QWidget(panel_);
    close_->setObjectName(QStringLiteral("ImgClose"));
    close_->setGeometry(kWidth - 24, 9, 14, 14);
    close_->setCursor(Qt::PointingHandCursor);
    close_->setAttribute(Qt::WA_Hover);
    close_->installEventFilter(this);

    grow_ = new QTimer(this);
    grow_->setInterval(kStepMs);
    connect(grow_, &QTimer::timeout, this, [this] { step(true); });
    shrink_ = new QTimer(this);
    shrink_->setInterval(kStepMs);
    connect(shrink_, &QTimer::timeout, this, [this] { step(false); });
    autoClose_ = new QTimer(this);
    autoClose_->setSingleShot(true);
    connect(autoClose_, &QTimer::timeout, this, [this] { startClosing(); });

    frame_ = StartGeometry(anchors_);
    setGeometry(frame_);
    placePanel();
    grow_->start();
}

void TaskMessageForm::setMessage(const QString& message) {
    message_->setText(message);
    // No event loop round here: runs post from their own thread, and a
    // caller that holds the GUI thread still sees the new line at once.
    if (isVisible()) message_->repaint();
}

QString TaskMessageForm::message() const {
    return message_->text();
}

void TaskMessageForm::closeAfter(int seconds) {
    if (seconds > 0) autoClose_->start(seconds * 1000);
}

void TaskMessageForm::startClosing() {
    grow_->stop();
    autoClose_->stop();
    if (!shrink_->isActive()) shrink_->start();
}

bool TaskMessageForm::closing() const {
    return shrink_->isActive();
}

void TaskMessageForm::step(bool grow) {
    frame_ = StepGeometry(anchors_, frame_, grow);
    setGeometry(frame_);
    placePanel();
    const int extent = Sideways(anchors_.edge) ? frame_.width() : frame_.height();
    if (grow && extent == (Sideways(anchors_.edge) ? kWidth : kHeight)) {
        // Fully out: nothing more to do until a close request.
        grow_->stop();
    } else if (!grow && extent == 0) {
        shrink_->stop();
        if (g_current == this) g_current = nullptr;
        close();  // deletes it
    }
}

void TaskMessageForm::placePanel() {
    // The panel's side away from the panel edge shows first.
    switch (anchors_.edge) {
        case Edge::kTop:
            panel_->move(0, frame_.height() - kHeight);
            break;
        case Edge::kLeft:
            panel_->move(frame_.width() - kWidth, 0);
            break;
        case Edge::kRight:
        case Edge::kBottom:
            panel_->move(0, 0);
            break;
    }
    update();
}

bool TaskMessageForm::eventFilter(QObject* watched, QEvent* event) {
    if (watched == close_ && event->type() == QEvent::Paint) {
        QPainter p(close_);
        p.setRenderHint(QPainter::Antialiasing);
        const bool hot = close_->underMouse();
        p.setPen(QPen(hot ? QColor(200, 40, 40) : QColor(110, 120, 135), 1.6));
        p.drawLine(QPointF(3.5, 3.5), QPointF(10.5, 10.5));
        p.drawLine(QPointF(10.5, 3.5), QPointF(3.5, 10.5));
        return true;
    }
    if (watched == close_ && (event->type() == QEvent::Enter || event->type() == QEvent::Leave)) {
        close_->update();
    }
    auto* label = qobject_cast<QLabel*>(watched);
    if (label && (event->type() == QEvent::Enter || event->type() == QEvent::Leave)) {
        QFont f = label->font();
        f.setUnderline(event->type() == QEvent::Enter);
        label->setFont(f);
    }
    if (event->type() == QEvent::MouseButtonRelease) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        auto* widget = static_cast<QWidget*>(watched);
        // A press dragged off the link before release does nothing.
        if (mouse->button() == Qt::LeftButton &&
            widget->rect().contains(mouse->position().toPoint())) {
            if (watched == cancel_) g_stopRequested = true;
            startClosing();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void TaskMessageForm::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(panel_->pos());
    QPainterPath outer;
    outer.addRoundedRect(QRectF(0.5, 0.5, kWidth - 1, kHeight - 1), 6, 6);
    QLinearGradient frame(0, 0, 0, kHeight);
    frame.setColorAt(0, QColor(206, 223, 245));
    frame.setColorAt(1, QColor(150, 182, 226));
    p.fillPath(outer, frame);
    p.setPen(QColor(82, 112, 158));
    p.drawPath(outer);
    QPainterPath inner;
    inner.addRoundedRect(QRectF(4.5, 4.5, kWidth - 9, kHeight - 9), 4, 4);
    p.fillPath(inner, Qt::white);
    p.setPen(QColor(160, 184, 218));
    p.drawPath(inner);
}

TaskMessageForm* ShowTaskMessage(const QString& title, const QString& message, int seconds) {
    // The screen under the pointer holds the panel the user is looking at.
    const QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen) screen = QGuiApplication::primaryScreen();
    const QRect whole = screen ? screen->geometry() : QRect(0, 0, 800, 600);
    const QRect available = screen ? screen->availableGeometry() : whole;
    auto* form = new TaskMessageForm(title, message, TaskMessageForm::AnchorsFor(whole, available));
    form->closeAfter(seconds);
    g_stopRequested = false;
    g_current = form;
    form->show();
    return form;
}

void SetTaskMessageText(const QString& message) {
    if (g_current) g_current->setMessage(message);
}

void CloseTaskMessage() {
    if (g_current) g_current->startClosing();
}

TaskMessageForm* CurrentTaskMessage() {
    return g_current.data();
}

bool TaskStopRequested() {
    return g_stopRequested.load();
}

void ClearTaskStopRequest() {
    g_stopRequested = false;
}

}  // namespace corvane::app
