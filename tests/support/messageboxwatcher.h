#pragma once

#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QTimer>

// Answers the modal message boxes that the code under test opens, the way a
// user would (a click on a button, a key, or the close box), and remembers
// what each box showed.
//
//   MessageBoxWatcher boxes;                 // clicks OK on every box
//   boxes.answerWithKey(Qt::Key_Escape);     // or presses a key
//   ... code that shows a box ...
//   QCOMPARE(boxes.texts(), {"Query1: Cannot modify a read-only dataset."});
class MessageBoxWatcher : public QObject {
    Q_OBJECT
public:
    struct Seen {
        QString title;
        QString text;
        QMessageBox::Icon icon;
        QMessageBox::StandardButtons buttons;
        QMessageBox::StandardButton defaultButton;
    };

    explicit MessageBoxWatcher(QObject* parent = nullptr);

    void answerWithButton(QMessageBox::StandardButton button);
    void answerWithKey(Qt::Key key);
    void answerWithCloseBox();

    const QList<Seen>& seen() const { return m_seen; }
    QStringList texts() const;
    void clear() { m_seen.clear(); }

private:
    enum class Mode { Button, Key, CloseBox };
    void poll();

    QTimer m_timer;
    Mode m_mode = Mode::Button;
    QMessageBox::StandardButton m_button = QMessageBox::Ok;
    Qt::Key m_key = Qt::Key_Escape;
    QList<Seen> m_seen;
};
