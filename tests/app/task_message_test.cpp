#include "app/task_message.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QEnterEvent>
#include <QLabel>
#include <QPointer>
#include <QTest>

// Readable rectangles in failure messages (QRect lives in the global namespace).
static void PrintTo(const QRect& r, std::ostream* os) {
    *os << "QRect(" << r.x() << ", " << r.y() << ", " << r.width() << ", " << r.height() << ")";
}

namespace corvane::app {
namespace {

using Form = TaskMessageForm;

QLabel* Child(Form* form, const char* name) {
    return form->findChild<QLabel*>(QString::fromLatin1(name));
}

bool WaitGone(const QPointer<Form>& form, int ms = 3000) {
    return QTest::qWaitFor([&] { return form.isNull(); }, ms);
}

TEST(TaskMessageGeometry, GrowsOutOfEachPanelEdgeAndShrinksBack) {
    const QRect screen(0, 0, 1024, 768);
    struct Case {
        const char* name;
        QRect screen, available;
        QRect start, full;
    };
    const Case cases[] = {
        // 30-pixel panel at the bottom: starts at top 737, left 828, grows upward.
        {"bottom", screen, QRect(0, 0, 1024, 738), QRect(828, 737, 191, 0),
         QRect(828, 636, 191, 101)},
        {"top", screen, QRect(0, 30, 1024, 738), QRect(828, 31, 191, 0), QRect(828, 31, 191, 101)},
        {"left", screen, QRect(40, 0, 984, 768), QRect(41, 662, 0, 101), QRect(41, 662, 191, 101)},
        // Grows leftward, its right edge fixed one pixel inside the work area.
        {"right", screen, QRect(0, 0, 984, 768), QRect(983, 662, 0, 101),
         QRect(792, 662, 191, 101)},
        // A panel that hides itself leaves no gap: bottom right, 5 pixels in.
        {"auto-hide", screen, screen, QRect(828, 763, 191, 0), QRect(828, 662, 191, 101)},
        // A second screen to the right of the first: absolute coordinates.
        {"second screen", QRect(1024, 0, 1280, 1024), QRect(1024, 0, 1280, 976),
         QRect(2108, 975, 191, 0), QRect(2108, 874, 191, 101)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Form::Anchors anchors = Form::AnchorsFor(c.screen, c.available);
        const QRect start = Form::StartGeometry(anchors);
        EXPECT_EQ(start, c.start);
        const bool sideways = c.start.width() == 0;
        const auto extent = [&](const QRect& r) { return sideways ? r.width() : r.height(); };
        const int full = sideways ? Form::kWidth : Form::kHeight;

        // 8 pixels a tick, the last step stopping exactly at the full size.
        QRect r = start;
        const int ticks = (full + 7) / 8;  // 13 up, 24 across
        for (int tick = 1; tick <= ticks; ++tick) {
            r = Form::StepGeometry(anchors, r, true);
            ASSERT_EQ(extent(r), std::min(8 * tick, full)) << "grow tick " << tick;
        }
        EXPECT_EQ(r, c.full);
        EXPECT_EQ(Form::StepGeometry(anchors, r, true), c.full);

        // Shrinking slides back the same way, to nothing at the start place.
        r = Form::StepGeometry(anchors, r, false);
        EXPECT_EQ(extent(r), full - 8);
        for (int tick = 0; tick < 30 && extent(r) > 0; ++tick) {
            r = Form::StepGeometry(anchors, r, false);
        }
        EXPECT_EQ(r, c.start);
        EXPECT_EQ(Form::StepGeometry(anchors, r, false), c.start);
    }
}

TEST(TaskMessage, GrowsTakesNewTextAndCancelRaisesTheStopRequest) {
    ClearTaskStopRequest();
    QPointer<Form> form =
        ShowTaskMessage(QStringLiteral("Corvane"), QString::fromUtf8("正在備份 SALES"), 0);
    ASSERT_FALSE(form.isNull());
    EXPECT_EQ(CurrentTaskMessage(), form.data());
    EXPECT_EQ(form->objectName(), QStringLiteral("TTaskMsgForm"));
    EXPECT_TRUE(form->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(form->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
    EXPECT_EQ(form->height(), 0);
    EXPECT_EQ(Child(form, "Label1")->text(), QStringLiteral("Corvane"));

    ASSERT_TRUE(QTest::qWaitFor([&] { return form->size() == QSize(191, 101); }, 3000));
    QTest::qWait(100);  // and stays there
    EXPECT_EQ(form->size(), QSize(191, 101));

    SetTaskMessageText(QString::fromUtf8("正在備份 SALES: ORDERS"));
    EXPECT_EQ(Child(form, "Label2")->text(), QString::fromUtf8("正在備份 SALES: ORDERS"));

    QLabel* cancel = Child(form, "Label3");
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(cancel->text(), QString::fromUtf8("取消工作"));
    QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
    QCoreApplication::sendEvent(cancel, &enter);
    EXPECT_TRUE(cancel->font().underline());
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(cancel, &leave);
    EXPECT_FALSE(cancel->font().underline());

    QTest::mouseClick(cancel, Qt::LeftButton);
    EXPECT_TRUE(TaskStopRequested());
    EXPECT_TRUE(WaitGone(form));
    EXPECT_EQ(CurrentTaskMessage(), nullptr);

    // With no notice these do nothing (and leave the request raised).
    CloseTaskMessage();
    SetTaskMessageText(QStringLiteral("nobody"));
    EXPECT_TRUE(TaskStopRequested());
}

TEST(TaskMessage, SecondNoticeBecomesCurrentAndATimedOneClosesItself) {
    QPointer<Form> older = ShowTaskMessage(QStringLiteral("A"), QStringLiteral("a"), 0);
    QElapsedTimer clock;
    clock.start();
    QPointer<Form> timed = ShowTaskMessage(QStringLiteral("B"), QStringLiteral("b"), 1);
    ASSERT_FALSE(older.isNull());
    EXPECT_EQ(CurrentTaskMessage(), timed.data());
    EXPECT_FALSE(TaskStopRequested());  // each new notice starts with none

    SetTaskMessageText(QStringLiteral("b2"));
    EXPECT_EQ(Child(timed, "Label2")->text(), QStringLiteral("b2"));
    EXPECT_EQ(Child(older, "Label2")->text(), QStringLiteral("a"));

    EXPECT_TRUE(WaitGone(timed, 4000));
    EXPECT_GE(clock.elapsed(), 1000);
    EXPECT_EQ(CurrentTaskMessage(), nullptr);

    // The older one is no longer reached by the free functions, only by its links.
    CloseTaskMessage();
    QTest::qWait(100);
    ASSERT_FALSE(older.isNull());
    EXPECT_FALSE(older->closing());
    QTest::mouseClick(Child(older, "Label4"), Qt::LeftButton);
    EXPECT_TRUE(WaitGone(older));
    EXPECT_FALSE(TaskStopRequested());
}

}  // namespace
}  // namespace corvane::app
