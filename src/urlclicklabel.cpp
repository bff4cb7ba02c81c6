/*
 * Keeps the address given to setUrl and hands it to the desktop's browser on every mouse press.
 */
#include "urlclicklabel.h"

#include <QDesktopServices>
#include <QUrl>

UrlClickLabel::UrlClickLabel(QWidget* parent)
    : QLabel(parent)
{
}

UrlClickLabel::~UrlClickLabel() = default;

void UrlClickLabel::setUrl(const QString& url)
{
    m_url = url;
}

void UrlClickLabel::mousePressEvent(QMouseEvent* event)
{
    Q_UNUSED(event);
    QDesktopServices::openUrl(QUrl(m_url, QUrl::TolerantMode));
}
