// Draws the window's pictures: the About photograph of the module (458 x 314
// JPEG) and the program icon (an RJ-45 wall socket on a network line) at the
// sizes the window and the icon theme use, and as SVG. Run by scripts/draw-art,
// which writes them into ui/art/.
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <vector>

namespace {

constexpr int kIconSizes[] = {16, 32, 48, 64, 128, 256};
// The SVG's drawing size: any works, its strokes scale with it.
constexpr int kSvgSize = 256;

// The icon as outlines, so that the same drawing becomes pixels and SVG.
struct Shape {
    QPainterPath path;
    QPen pen = Qt::NoPen;
    QBrush brush = Qt::NoBrush;
};
using Drawing = std::vector<Shape>;

void paint(QPainter& p, const Drawing& drawing) {
    for (const Shape& s : drawing) {
        p.setPen(s.pen);
        p.setBrush(s.brush);
        p.drawPath(s.path);
    }
}

Drawing socket(QRectF r) {
    // Face plate, the square opening and its eight contacts.
    const QPen edge(QColor(90, 90, 90), r.width() / 24);
    Drawing d;
    QPainterPath plate;
    plate.addRoundedRect(r, r.width() / 8, r.width() / 8);
    d.push_back({plate, edge, QColor(235, 235, 228)});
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
    d.push_back({opening, edge, QColor(30, 30, 30)});
    const qreal pitch = hole.width() / 9;
    for (int i = 0; i < 8; ++i) {
        QPainterPath contact;
        contact.addRect(QRectF(hole.left() + pitch * (i + 0.75), hole.top(), pitch * 0.5,
                               hole.height() * 0.35));
        d.push_back({contact, Qt::NoPen, QColor(212, 175, 55)});
    }
    return d;
}

Drawing icon(qreal size) {
    // The network line along the bottom, into the socket.
    QPainterPath line;
    line.moveTo(size * 0.05, size * 0.88);
    line.lineTo(size * 0.95, size * 0.88);
    line.moveTo(size * 0.5, size * 0.88);
    line.lineTo(size * 0.5, size * 0.7);
    Drawing d{{line, QPen(QColor(0, 90, 200), size / 8.0, Qt::SolidLine, Qt::RoundCap)}};
    const Drawing s = socket(QRectF(size * 0.12, size * 0.04, size * 0.76, size * 0.66));
    d.insert(d.end(), s.begin(), s.end());
    return d;
}

QImage iconImage(int size) {
    QImage img(size, size, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    paint(p, icon(size));
    return img;
}

QString svgNumber(qreal v) {
    return QString::number(v, 'g', 6);
}

QString svgPaint(const QColor& c) {
    return c.name(QColor::HexRgb);
}

// The drawing as SVG 1.1: one <path> per shape, the pen's caps and joins kept.
QByteArray svg(const Drawing& drawing, int size) {
    QString out = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                 "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" "
                                 "width=\"%1\" height=\"%1\" viewBox=\"0 0 %1 %1\">\n")
                      .arg(size);
    for (const Shape& s : drawing) {
        // A subpath that ends where it began is closed for the painter's
        // stroker too: "Z" gives it a join there instead of two caps.
        QString d;
        QPointF start;
        const auto close = [&](int end) {
            if (end > 0 && QPointF(s.path.elementAt(end - 1)) == start)
                d += QStringLiteral("Z ");
        };
        for (int i = 0; i < s.path.elementCount(); ++i) {
            const QPainterPath::Element e = s.path.elementAt(i);
            if (e.isMoveTo()) {
                close(i);
                start = e;
                d += u'M';
            } else if (e.isLineTo()) {
                d += u'L';
            } else if (e.isCurveTo()) {
                d += u'C';
            }
            d += svgNumber(e.x) + u' ' + svgNumber(e.y) + u' ';
        }
        close(s.path.elementCount());
        QString stroke = QStringLiteral("stroke=\"none\"");
        if (s.pen.style() != Qt::NoPen) {
            const char* cap = s.pen.capStyle() == Qt::RoundCap  ? "round"
                              : s.pen.capStyle() == Qt::FlatCap ? "butt"
                                                                : "square";
            const char* join = s.pen.joinStyle() == Qt::RoundJoin   ? "round"
                               : s.pen.joinStyle() == Qt::MiterJoin ? "miter"
                                                                    : "bevel";
            stroke = QStringLiteral("stroke=\"%1\" stroke-width=\"%2\" stroke-linecap=\"%3\" "
                                    "stroke-linejoin=\"%4\"")
                         .arg(svgPaint(s.pen.color()), svgNumber(s.pen.widthF()),
                              QLatin1String(cap), QLatin1String(join));
        }
        const QString fill =
            s.brush.style() == Qt::NoBrush ? QStringLiteral("none") : svgPaint(s.brush.color());
        out += QStringLiteral("  <path d=\"%1\" fill=\"%2\" %3/>\n").arg(d.trimmed(), fill, stroke);
    }
    out += QStringLiteral("</svg>\n");
    return out.toUtf8();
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
    p.drawText(QRectF(90, 105, 220, 40), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("Brimal-1"));
    f.setPixelSize(13);
    f.setBold(false);
    p.setFont(f);
    p.drawText(QRectF(92, 142, 240, 20), Qt::AlignLeft,
               QStringLiteral("Ethernet I/O module, 4 inputs"));
    const QColor leds[] = {QColor(40, 220, 60), QColor(250, 210, 30), QColor(40, 220, 60),
                           QColor(90, 90, 90),  QColor(40, 220, 60),  QColor(90, 90, 90)};
    for (int i = 0; i < 6; ++i) {
        p.setBrush(leds[i]);
        p.setPen(QPen(QColor(60, 60, 60), 1));
        p.drawEllipse(QPointF(100 + i * 26, 190), 6, 6);
    }

    // The RJ-45 socket on the front, with its cable.
    paint(p, socket(QRectF(300, 170, 70, 62)));
    p.setPen(QPen(QColor(0, 90, 200), 10, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(335, 236), QPointF(335, 300));
    return img;
}

} // namespace

int main(int argc, char* argv[]) {
    QGuiApplication app(argc, argv);
    const QDir out(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("."));
    bool ok = photograph().save(out.filePath(QStringLiteral("module.jpg")), "JPG", 90);
    for (const int size : kIconSizes)
        ok = ok && iconImage(size).save(out.filePath(QStringLiteral("icon-%1.png").arg(size)));
    QFile file(out.filePath(QStringLiteral("icon.svg")));
    ok = ok && file.open(QIODevice::WriteOnly) && file.write(svg(icon(kSvgSize), kSvgSize)) > 0;
    return ok ? 0 : 1;
}
