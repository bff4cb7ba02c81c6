#pragma once

#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>

// Answers the application's message boxes the way a user would: a timer looks at the active
// modal widget, records every message box it finds and clicks the button that `answer` picks.
// Each box is modal with a nested event loop, so the answerer runs inside those loops too.
class BoxAnswerer : public QObject
{
public:
    struct Box
    {
        QString title;
        QString text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QMessageBox::StandardButtons buttons;
        QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
        QString parent;  // object name of the box's parent widget
    };
    // Picks the button for the index-th box seen; NoButton leaves it open for now (the answerer
    // asks again on its next tick).
    using Answer = std::function<QMessageBox::StandardButton(const Box& box, int index)>;

    explicit BoxAnswerer(Answer answer = {});

    const QList<Box>& boxes() const { return m_Boxes; }
    QStringList titles() const;

    // The usual answer: Ok, else Yes, else Abort, else the first button.
    static QMessageBox::StandardButton firstUsual(const Box& box);

private:
    void look();

    Answer m_Answer;
    QTimer m_Timer;
    QList<Box> m_Boxes;
    QList<QPointer<QMessageBox>> m_Seen;
};
