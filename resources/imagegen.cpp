// Draws the updater's two embedded images at build time, so that the tree holds only their
// recipe: the logo (a fern frond in a round badge, 512 x 512, PNG with alpha) and the banner
// (a quill over a band of fronds, 468 x 60, JPEG). Only shapes and gradients, no fonts, so the
// output is the same on every machine.
//   update_imagegen <logo.png> <banner.jpg>
#include <QCoreApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QTextStream>
#include <QTransform>

#include <cmath>

namespace {
const QColor DEEP_GREEN(18, 92, 58);
const QColor LEAF_GREEN(92, 178, 88);
const QColor PALE_GREEN(206, 236, 190);

// One leaflet: a pointed leaf along the x axis from 0 to length.
QPainterPath leaflet(qreal length, qreal width)
{
    QPainterPath p;
    p.moveTo(0, 0);
    p.cubicTo(length * 0.3, -width, length * 0.7, -width * 0.8, length, 0);
    p.cubicTo(length * 0.7, width * 0.8, length * 0.3, width, 0, 0);
    return p;
}

// A frond growing from (0, 0) upwards: a curved stem with pairs of leaflets that shrink towards
// the tip.
void drawFrond(QPainter& painter, qreal height, const QColor& stem, const QColor& leafFrom, const QColor& leafTo)
{
    const int pairs = 11;
    QPainterPath stemPath;
    stemPath.moveTo(0, 0);
    stemPath.quadTo(height * 0.12, -height * 0.5, 0, -height);
    painter.setPen(QPen(stem, height * 0.025, Qt::SolidLine, Qt::RoundCap));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(stemPath);
    painter.setPen(Qt::NoPen);
    for (int i = 0; i < pairs; ++i) {
        const qreal t = 0.12 + 0.85 * i / pairs;
        const QPointF at = stemPath.pointAtPercent(t);
        const qreal size = height * 0.42 * (1.0 - t * 0.82);
        QLinearGradient fill(0, 0, size, 0);
        fill.setColorAt(0, leafFrom);
        fill.setColorAt(1, leafTo);
        painter.setBrush(fill);
        for (int side : {-1, 1}) {
            painter.save();
            painter.translate(at);
            painter.rotate(side < 0 ? 180 + 35 : -35);
            painter.drawPath(leaflet(size, size * 0.28));
            painter.restore();
        }
    }
    painter.setBrush(leafTo);
    painter.save();
    painter.translate(stemPath.pointAtPercent(1.0));
    painter.rotate(-90);
    painter.drawPath(leaflet(height * 0.08, height * 0.025));
    painter.restore();
}

QImage drawLogo()
{
    QImage image(512, 512, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);

    QRadialGradient badge(QPointF(210, 190), 320);
    badge.setColorAt(0, PALE_GREEN);
    badge.setColorAt(0.7, QColor(150, 210, 140));
    badge.setColorAt(1, LEAF_GREEN);
    painter.setPen(QPen(DEEP_GREEN, 14));
    painter.setBrush(badge);
    painter.drawEllipse(QPointF(256, 256), 236, 236);

    painter.translate(250, 440);
    painter.rotate(8);
    drawFrond(painter, 370, DEEP_GREEN, DEEP_GREEN, LEAF_GREEN);
    return image.convertToFormat(QImage::Format_ARGB32);
}

QImage drawBanner()
{
    QImage image(468, 60, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);

    QLinearGradient sky(0, 0, 468, 60);
    sky.setColorAt(0, DEEP_GREEN);
    sky.setColorAt(0.55, QColor(40, 130, 90));
    sky.setColorAt(1, QColor(170, 220, 160));
    painter.fillRect(image.rect(), sky);

    for (int i = 0; i < 9; ++i) {
        painter.save();
        painter.translate(250 + i * 25, 64);
        painter.rotate(-20 + i * 5);
        drawFrond(painter, 40 + (i % 3) * 8, QColor(12, 70, 44), LEAF_GREEN, PALE_GREEN);
        painter.restore();
    }

    // The quill: a long feather across the left half.
    painter.save();
    painter.translate(20, 48);
    painter.rotate(-12);
    QPainterPath vane;
    vane.moveTo(0, 0);
    vane.cubicTo(60, -22, 150, -20, 210, -4);
    vane.cubicTo(150, 4, 60, 8, 0, 0);
    QLinearGradient feather(0, 0, 210, 0);
    feather.setColorAt(0, QColor(255, 255, 255, 235));
    feather.setColorAt(1, QColor(230, 245, 225, 235));
    painter.setPen(Qt::NoPen);
    painter.setBrush(feather);
    painter.drawPath(vane);
    painter.setPen(QPen(QColor(60, 60, 60), 1.6, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(QPointF(-6, 2), QPointF(205, -4));
    painter.restore();
    return image;
}
}  // namespace

int main(int argc, char* argv[])
{
    // The application object only makes the image format plug-ins (JPEG) findable.
    QCoreApplication app(argc, argv);
    QTextStream err(stderr);
    if (argc != 3) {
        err << "usage: update_imagegen <logo.png> <banner.jpg>\n";
        return 2;
    }
    if (!drawLogo().save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        err << "cannot write " << argv[1] << "\n";
        return 1;
    }
    if (!drawBanner().save(QString::fromLocal8Bit(argv[2]), "JPEG", 90)) {
        err << "cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
