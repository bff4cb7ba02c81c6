/*
 * Polls every 10 ms for a visible active message box, records each new box once in m_Boxes, and
 * clicks the standard button that the Answer callback or firstUsual picks.
 */
#include "boxanswerer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QPushButton>

BoxAnswerer::BoxAnswerer(Answer answer)
    : m_Answer(std::move(answer))
{
    connect(&m_Timer, &QTimer::timeout, this, [this] { look(); });
    m_Timer.start(10);
}

QStringList BoxAnswerer::titles() const
{
    QStringList out;
    for (const Box& b : m_Boxes)
        out << b.title;
    return out;
}

QMessageBox::StandardButton BoxAnswerer::firstUsual(const Box& box)
{
    for (auto b : {QMessageBox::Ok, QMessageBox::Yes, QMessageBox::Abort}) {
        if (box.buttons & b)
            return b;
    }
    return QMessageBox::NoButton;
}

void BoxAnswerer::look()
{
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible())
        return;
    int index = -1;
    // m_Seen runs parallel to m_Boxes, so a box's position in m_Seen is also its record's index,
    // and a box already seen keeps its first index.
    for (int i = 0; i < m_Seen.size(); ++i) {
        if (m_Seen[i] == box)
            index = i;
    }
    if (index < 0) {
        Box seen;
        seen.title = box->windowTitle();
        seen.text = box->text();
        seen.icon = box->icon();
        seen.buttons = box->standardButtons();
        seen.defaultButton = box->defaultButton() ? box->standardButton(box->defaultButton()) : QMessageBox::NoButton;
        seen.parent = box->parentWidget() ? box->parentWidget()->objectName() : QString();
        m_Boxes.append(seen);
        m_Seen.append(box);
        index = m_Boxes.size() - 1;
    }
    // The answer is asked on every tick, so a box left open with NoButton is asked again with the
    // same index.
    const QMessageBox::StandardButton choice = m_Answer ? m_Answer(m_Boxes[index], index) : firstUsual(m_Boxes[index]);
    // A button the box does not have is skipped instead of clicked.
    if (choice != QMessageBox::NoButton && box->button(choice))
        box->button(choice)->click();
}
