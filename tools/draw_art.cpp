// Draws the window's pictures: the About photograph of the module (458 x 314
// JPEG) and the program icon (an RJ-45 wall socket on a network line, 32 x 32
// and 16 x 16). Run by scripts/draw-art, which writes them into ui/art/.
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace {

void drawSocket(QPainter& p, QRectF r) {
    // Face plate, the square opening and its eight contacts.
    p.setPen(QPen(QColor(90, 90, 90), r.width() / 24));
    p.setBrush(QColor(235, 235, 228));
    p.drawRoundedRect(r, r.width() / 8, r.width() / 8);
    const QRectF hole(r.x() + r.width() * 0.2, r.y() + r.height() * 0.22, r.width() * 0.6,
                      r.height() * 0.5);
    QPainterPath opening;
    opening.moveTo(hole.left(), hole.top());
    opening.lineTo(hole.right(), hole.top());
    opening.lineTo(hole.right(), hole.bottom());
    opening.lineTo(hole.center().x() + hole.width() * 0.18, hole.bottom());
    opening.lineTo(hole.center().x() + hole.width() * 0.18, hole.bottom() + hole.height() * 0.18);
    opening.lineTo(hole.center().x() - hole.width() * 0.18, hole.bottom() + hole.height() * 0.18);
    opening.lineTo(hole.center().x() - hole.width() * 0.18, hole.bottom());
    opening.lineTo(hole.left(), hole.bottom());
    opening.closeSubpath();
    p.setBrush(QColor(30, 30, 30));
    p.drawPath(opening);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(212, 175, 55));
    const qreal pitch = hole.width() / 9;
    for (int i = 0; i < 8; ++i)
        p.drawRect(QRectF(hole.left() + pitch * (i + 0.75), hole.top(), pitch * 0.5,
                          hole.height() * 0.35));
}

QImage icon(int size) {
    QImage img(size, size, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // The network line along the bottom, into the socket.
    p.setPen(QPen(QColor(0, 90, 200), size / 8.0, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(size * 0.05, size * 0.88), QPointF(size * 0.95, size * 0.88));
    p.drawLine(QPointF(size * 0.5, size * 0.88), QPointF(size * 0.5, size * 0.7));
    drawSocket(p, QRectF(size * 0.12, size * 0.04, size * 0.76, size * 0.66));
    return img;
}

QImage photograph() {
    QImage img(458, 314, QImage::Format_RGB32);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient desk(0, 0, 0, 314);
    desk.setColorAt(0, QColor(200, 205, 210));
    desk.setColorAt(1, QColor(120, 125, 130));
    p.fillRect(img.rect(), desk);

    // DIN-rail housing.
    const QRectF body(60, 40, 338, 230);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 60));
    p.drawRoundedRect(body.translated(8, 10), 14, 14);
    QLinearGradient shell(body.topLeft(), body.bottomLeft());
    shell.setColorAt(0, QColor(245, 245, 240));
    shell.setColorAt(1, QColor(205, 205, 198));
    p.setBrush(shell);
    p.setPen(QPen(QColor(140, 140, 135), 2));
    p.drawRoundedRect(body, 14, 14);

    // Terminal block along the top: four inputs and common.
    p.setBrush(QColor(40, 120, 60));
    p.drawRect(QRectF(80, 52, 298, 40));
    for (int i = 0; i < 6; ++i) {
        const QPointF c(105 + i * 50, 72);
        p.setBrush(QColor(190, 190, 190));
        p.drawEllipse(c, 12, 12);
        p.setPen(QPen(QColor(90, 90, 90), 3));
        p.drawLine(c + QPointF(-8, 0), c + QPointF(8, 0));
        p.setPen(QPen(QColor(140, 140, 135), 2));
    }

    // Label and LEDs.
    p.setPen(QColor(30, 40, 90));
    QFont f = p.font();
    f.setPixelSize(30);
    f.setBold(true);
    p.setFont(f);
    p.drawText(QRectF(90, 105, 220, 40), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Brimal-1"));
    f.setPixelSize(13);
    f.setBold(false);
    p.setFont(f);
    p.drawText(QRectF(92, 142, 240, 20), Qt::AlignLeft, QStringLiteral("Ethernet I/O module, 4 inputs"));
    const QColor leds[] = {QColor(40, 220, 60), QColor(250, 210, 30), QColor(40, 220, 60),
                           QColor(90, 90, 90), QColor(40, 220, 60), QColor(90, 90, 90)};
    for (int i = 0; i < 6; ++i) {
        p.setBrush(leds[i]);
        p.setPen(QPen(QColor(60, 60, 60), 1));
        p.drawEllipse(QPointF(100 + i * 26, 190), 6, 6);
    }

    // The RJ-45 socket on the front, with its cable.
    drawSocket(p, QRectF(300, 170, 70, 62));
    p.setPen(QPen(QColor(0, 90, 200), 10, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(335, 236), QPointF(335, 300));
    return img;
}

} // namespace

int main(int argc, char* argv[]) {
    QGuiApplication app(argc, argv);
    const QDir out(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("."));
    const bool ok = photograph().save(out.filePath("module.jpg"), "JPG", 90) &&
                    icon(32).save(out.filePath("icon-32.png")) &&
                    icon(16).save(out.filePath("icon-16.png"));
    return ok ? 0 : 1;
}
