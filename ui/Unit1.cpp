#include "ui/Unit1.h"

#include "link/errors.h"
#include "protocol/messages.h"
#include "protocol/version.h"
#include "ui/application.h"
#include "ui/completing_combo.h"
#include "ui/input_rules.h"
#include "ui/log_view.h"
#include "ui/spin_edit.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStatusBar>
#include <QTabWidget>

using brimal::guarded;
using brimal::ui::CompletingCombo;
using brimal::ui::SpinEdit;

namespace {

// The module's address as the window offers it at start: where its settings
// page is reached.
const QString kDefaultAddress = QStringLiteral("192.168.1.100");

// The platform the program was built for, which is the one it runs on.
QString platformName() {
#ifdef Q_OS_WIN
    return QStringLiteral("Windows");
#else
    return QStringLiteral("Linux");
#endif
}

QString aboutText() {
    return QCoreApplication::translate(
               "TForm1",
               "Management software module Brimal-1\n"
               "brimal-terminal %1\n"
               "Qt 6 edition for %2\n"
               "\n"
               "To control the operation of the module \n"
               "(4 inputs) must be installed with it TCP / \n"
               "IP socket connection. This module acts \n"
               "as a socket server and the software as \n"
               "the client socket. Once the connection is \n"
               "established through socket, yellow LED \n"
               "\"Connection\".\n"
               "\n"
               "The packet with the event of an input closing or opening comes by itself, "
               "without a request. The module is set up from a web browser at its address, "
               "on a settings page behind a login; the default user and password can be "
               "changed there.")
        .arg(QStringLiteral(BRIMAL_VERSION), platformName());
}

template <class W, class... Args>
W* place(QWidget* parent, const char* name, QRect geometry, Args&&... args) {
    auto* w = new W(std::forward<Args>(args)..., parent);
    w->setObjectName(QString::fromLatin1(name));
    w->setGeometry(geometry);
    return w;
}

// Tab text of a page in a column on the left: the page control's tabs.
QWidget* addPage(QTabWidget* pages, const char* name, const QString& caption) {
    auto* page = new QWidget;
    page->setObjectName(QString::fromLatin1(name));
    pages->addTab(page, caption);
    return page;
}

} // namespace

TForm1::TForm1(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(tr("  qelt_Терминал для Ethernet-модулей Brimal1 (Grenlo, Zazi)"));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint);
    setFixedSize(kClientWidth, kClientHeight);
    setFont(brimal::ui::windowFont());
    setBackgroundRole(QPalette::Button);
    setAutoFillBackground(true);
    buildControls();
    FormCreate();
    connectHandlers();
}

TForm1::~TForm1() = default;

void TForm1::buildControls() {
    PageControl1 = place<QTabWidget>(this, "PageControl1", {0, 0, 440, 177});
    PageControl1->setTabPosition(QTabWidget::West);
    PageControl1->setUsesScrollButtons(false);
    TabSheet1 = addPage(PageControl1, "TabSheet1", tr("Основные"));
    TabSheet2 = addPage(PageControl1, "TabSheet2", QStringLiteral("Brimal1"));
    TabSheet3 = addPage(PageControl1, "TabSheet3", tr("About"));

    sb = place<QStatusBar>(this, "sb", {0, 177, 440, 19});
    sb->setSizeGripEnabled(false);
    sbPanel0 = new QLabel;
    sbPanel0->setObjectName(QStringLiteral("sbPanel0"));
    sbPanel0->setFixedWidth(225);
    // A label's accessible name replaces its text for assistive technology, so
    // the panels keep their changing text readable and say what they are for
    // in the description.
    sbPanel0->setAccessibleDescription(tr("Connection"));
    sbPanel1 = new QLabel;
    sbPanel1->setObjectName(QStringLiteral("sbPanel1"));
    // The panels show a peer's host name and what the operator typed: never
    // markup, whatever it looks like.
    for (QLabel* panel : {sbPanel0, sbPanel1})
        panel->setTextFormat(Qt::PlainText);
    sbPanel1->setAccessibleDescription(tr("Last command sent"));
    sb->addWidget(sbPanel0);
    sb->addWidget(sbPanel1, 1);

    // The main page.
    rb1 = place<QRadioButton>(TabSheet1, "rb1", {16, 5, 182, 17}, tr("automatic (every 2000 ms)"));
    rb2 = place<QRadioButton>(TabSheet1, "rb2", {16, 22, 113, 17}, tr("manual"));
    rb2->setChecked(true);
    b1 = place<QPushButton>(TabSheet1, "b1", {18, 45, 175, 25}, tr("0x01 (check if a connection)"));
    b2 = place<QPushButton>(TabSheet1, "b2", {18, 74, 175, 25}, tr("0x02 (reboot the module)"));
    b3 = place<QPushButton>(TabSheet1, "b3", {18, 103, 175, 25},
                            tr("0x03 (request type of module)"));
    b4 =
        place<QPushButton>(TabSheet1, "b4", {18, 132, 175, 25}, tr("0x04 (request serial number)"));
    using brimal::protocol::Command;
    const std::pair<QPushButton*, Command> tags[] = {{b1, Command::LinkCheck},
                                                     {b2, Command::Reboot},
                                                     {b3, Command::ModuleType},
                                                     {b4, Command::SerialNumber}};
    for (const auto& [button, command] : tags)
        button->setProperty("tag", int(brimal::protocol::code(command)));
    Memo1 = place<brimal::ui::LogMemo>(TabSheet1, "Memo1", {203, 45, 201, 112});
    Memo1->setPlainText(tr("response module..."));
    Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setAccessibleName(tr("Response log"));
    log_ = new brimal::ui::LogView(Memo1);
    IP = place<QLineEdit>(TabSheet1, "IP", {203, 17, 121, 21}, kDefaultAddress);
    port = place<SpinEdit>(TabSheet1, "port", {326, 17, 78, 22}, 20, 64000,
                           brimal::protocol::kDefaultPort);
    Label1 = place<QLabel>(TabSheet1, "Label1", {203, 3, 45, 13}, tr("IP modul:"));
    Label2 = place<QLabel>(TabSheet1, "Label2", {326, 3, 24, 13}, tr("Port:"));
    Label1->setBuddy(IP);
    Label2->setBuddy(port);
    IP->setAccessibleName(tr("IP modul"));
    port->setAccessibleName(tr("Port"));

    // The input page.
    GroupBox3 = place<QGroupBox>(TabSheet2, "GroupBox3", {18, 116, 175, 42}, tr(" Processing "));
    proce = place<QRadioButton>(GroupBox3, "proce", {8, 16, 33, 17}, tr("on"));
    RadioButton2 = place<QRadioButton>(GroupBox3, "RadioButton2", {71, 16, 33, 17}, tr("off"));
    proce->setChecked(true);
    comm = place<CompletingCombo>(TabSheet2, "comm", {18, 7, 175, 21},
                                  QStringList{tr("0x30 (set options input)"),
                                              tr("0x31 (get options input)"),
                                              tr("0x32 (get status inputs)")},
                                  tr("запрос для Brimal1..."));
    comm->setAccessibleName(tr("Input command"));
    num_inp = place<SpinEdit>(TabSheet2, "num_inp", {18, 45, 175, 22}, 0,
                              brimal::protocol::kInputCount - 1, 0);
    durat = place<SpinEdit>(TabSheet2, "durat", {18, 88, 175, 22}, 0, 1000, 5);
    Label3 = place<QLabel>(TabSheet2, "Label3", {18, 30, 68, 13}, tr("Number input:"));
    Label4 = place<QLabel>(TabSheet2, "Label4", {18, 73, 128, 13}, tr("Duration bouncing * 20ms:"));
    Label3->setBuddy(num_inp);
    Label4->setBuddy(durat);
    num_inp->setAccessibleName(tr("Number input"));
    durat->setAccessibleName(tr("Duration bouncing * 20ms"));

    // The About page.
    Panel1 = place<QFrame>(TabSheet3, "Panel1", {180, 5, 224, 156});
    Panel1->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    Panel1->setLineWidth(1);
    Image1 = place<QLabel>(Panel1, "Image1", {1, 1, 222, 154});
    const QPixmap photo(QStringLiteral(":/art/module.jpg"));
    Image1->setPixmap(photo.scaled(Image1->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
    Image1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Image1->setAccessibleName(tr("Photograph of the module"));
    AboutMemo = place<QPlainTextEdit>(TabSheet3, "AboutMemo", {4, 6, 171, 155});
    AboutMemo->setFrameStyle(QFrame::NoFrame);
    AboutMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    AboutMemo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    AboutMemo->setBackgroundRole(QPalette::Button);
    QPalette aboutPalette = AboutMemo->palette();
    aboutPalette.setColor(QPalette::Base, aboutPalette.color(QPalette::Button));
    AboutMemo->setPalette(aboutPalette);
    QFont aboutFont = brimal::ui::windowFont();
    aboutFont.setPixelSize(9);
    AboutMemo->setFont(aboutFont);
    AboutMemo->setPlainText(aboutText());

    // Labels size themselves to their caption, so the font's own metrics never clip it.
    for (QLabel* label : {Label1, Label2, Label3, Label4})
        label->resize(std::max(label->width(), label->sizeHint().width()), label->height());

    tabOrder1_ = {rb1, rb2, b1, b2, b3, b4, Memo1, IP, port};
    tabOrder2_ = {proce, RadioButton2, comm, num_inp, durat};
    applyTabOrder();
}

void TForm1::FormCreate() {
    link_ = std::make_unique<brimal::link::ModuleLink>();
    link_->setEndpointSource([this] { return endpoint(); });
    connect(link_.get(), &brimal::link::ModuleLink::connectionText, sbPanel0, &QLabel::setText);
    connect(link_.get(), &brimal::link::ModuleLink::sendStatus, sbPanel1, &QLabel::setText);
    connect(link_.get(), &brimal::link::ModuleLink::logEntry, log_, &brimal::ui::LogView::append);
}

void TForm1::connectHandlers() {
    for (QPushButton* b : {b1, b2, b3, b4})
        connect(b, &QPushButton::clicked, this, [this, b] { guarded([this, b] { b1Click(b); }); });
    connect(comm, &CompletingCombo::changed, this, [this] { guarded([this] { commChange(); }); });
    for (QRadioButton* r : {rb1, rb2})
        connect(r, &QRadioButton::toggled, this, [this](bool selected) {
            if (selected)
                guarded([this] { rb1Click(); });
        });
    connect(PageControl1, &QTabWidget::currentChanged, this,
            [this] { guarded([this] { PageControl1Change(); }); });
}

brimal::link::Endpoint TForm1::endpoint() const {
    return {IP->text(), port->value()};
}

void TForm1::flushLog() {
    log_->flush();
}

void TForm1::b1Click(QPushButton* sender) {
    if (!link_)
        return;
    // The button's tag is its command's code.
    const auto code = static_cast<brimal::protocol::Command>(sender->property("tag").toInt());
    link_->sendCommand(endpoint(), brimal::protocol::serviceRequest(code));
}

void TForm1::commChange() {
    if (!link_)
        return;
    link_->sendCommand(endpoint(), brimal::ui::inputCommand(comm->currentIndex(), num_inp->value(),
                                                            proce->isChecked(), durat->value()));
}

void TForm1::rb1Click() {
    if (!link_)
        return;
    const bool automatic = rb1->isChecked();
    link_->setPolling(automatic);
    b1->setEnabled(!automatic);
    for (QWidget* w : std::initializer_list<QWidget*>{b2, b3, b4, comm})
        w->setEnabled(b1->isEnabled());
}

void TForm1::PageControl1Change() {
    QWidget* target = PageControl1->currentWidget() == TabSheet1 ? TabSheet1 : TabSheet2;
    QList<QWidget*>& from = target == TabSheet1 ? tabOrder2_ : tabOrder1_;
    QList<QWidget*>& to = target == TabSheet1 ? tabOrder1_ : tabOrder2_;
    for (QWidget* w : std::initializer_list<QWidget*>{IP, port, Memo1, Label1, Label2}) {
        if (w->parentWidget() == target)
            continue;
        const QRect geometry = w->geometry();
        w->setParent(target);
        w->setGeometry(geometry);
        w->show();
        if (from.removeOne(w))
            to.append(w);
    }
    applyTabOrder();
}

void TForm1::applyTabOrder() {
    for (const QList<QWidget*>* order : {&tabOrder1_, &tabOrder2_})
        for (qsizetype i = 1; i < order->size(); ++i)
            QWidget::setTabOrder(order->at(i - 1), order->at(i));
}

void TForm1::FormClose() {
    if (!link_)
        return;
    link_->setPolling(false);
    link_->deactivate();
    link_.reset(); // the poll timer, then the client socket
}

void TForm1::closeEvent(QCloseEvent* event) {
    if (!closed_) {
        closed_ = true;
        guarded([this] { FormClose(); });
    }
    QWidget::closeEvent(event);
}

void TForm1::showEvent(QShowEvent* event) {
    if (!placed_) {
        placed_ = true;
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            QRect frame = frameGeometry();
            frame.moveCenter(screen->availableGeometry().center());
            move(frame.topLeft());
        }
    }
    QWidget::showEvent(event);
}
