#pragma once

#include <QLabel>
#include <QString>

class QMouseEvent;

// An image label that opens a web address in the desktop's browser when clicked.
class UrlClickLabel : public QLabel
{
public:
    explicit UrlClickLabel(QWidget* parent = nullptr);
    ~UrlClickLabel() override;

    void setUrl(const QString& url);

protected:
    // Any button opens the address; the click is not passed on to QLabel.
    void mousePressEvent(QMouseEvent* event) override;

private:
    QString m_url;
};
