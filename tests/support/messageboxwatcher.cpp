/*
 * Polls from a timer for the active modal message box, records what it shows, then answers it as
 * last told. This works while the code under test is blocked in a box's exec(), because the nested
 * event loop there still delivers the timer's ticks.
 */
#include "messageboxwatcher.h"

#include <QAbstractButton>
#include <QApplication>
#include <QPushButton>
#include <QtTest>

MessageBoxWatcher::MessageBoxWatcher(QObject* parent)
    : QObject(parent)
{
    m_timer.setInterval(10);
    connect(&m_timer, &QTimer::timeout, this, &MessageBoxWatcher::poll);
    m_timer.start();
}

void MessageBoxWatcher::answerWithButton(QMessageBox::StandardButton button)
{
    m_mode = Mode::Button;
    m_button = button;
}

void MessageBoxWatcher::answerWithKey(Qt::Key key)
{
    m_mode = Mode::Key;
    m_key = key;
}

void MessageBoxWatcher::answerWithCloseBox()
{
    m_mode = Mode::CloseBox;
}

QStringList MessageBoxWatcher::texts() const
{
    QStringList result;
    for (const Seen& s : m_seen)
        result << s.text;
    return result;
}

void MessageBoxWatcher::poll()
{
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible() || box->property("watcherSeen").toBool())
        return;
    // The mark is set before the answer, so a box that stays open afterwards is neither recorded
    // nor answered again on the next tick.
    box->setProperty("watcherSeen", true);
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
    if (box->defaultButton())
        defaultButton = box->standardButton(box->defaultButton());
    m_seen.append({ box->windowTitle(), box->text(), box->icon(), box->standardButtons(), defaultButton });
    switch (m_mode) {
    case Mode::Button:
        // A box without the wanted button is rejected, so it does not go on blocking its caller.
        if (QAbstractButton* button = box->button(m_button))
            QTest::mouseClick(button, Qt::LeftButton);
        else
            box->reject();
        break;
    case Mode::Key:
        QTest::keyClick(box, m_key);
        break;
    case Mode::CloseBox:
        box->close();
        break;
    }
}
