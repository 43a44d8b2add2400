#pragma once

#include "link/module_link.h"

#include <QWidget>

#include <memory>

class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QStatusBar;
class QTabWidget;

namespace brimal::ui {
class CompletingCombo;
class LogView;
class SpinEdit;
} // namespace brimal::ui

// The terminal's one window: three pages, the fields that say where the module
// is and what to send, the response memo and the status bar. Its handlers turn
// the operator's actions into commands on the module link.
class TForm1 : public QWidget {
    Q_OBJECT
public:
    static constexpr int kClientWidth = 440;
    static constexpr int kClientHeight = 196;

    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    // The controls, under the names the handlers use.
    QTabWidget* PageControl1;
    QWidget* TabSheet1;
    QWidget* TabSheet2;
    QWidget* TabSheet3;
    QStatusBar* sb;
    QLabel* sbPanel0; // connection texts
    QLabel* sbPanel1; // SEND status
    QRadioButton* rb1;
    QRadioButton* rb2;
    QPushButton* b1;
    QPushButton* b2;
    QPushButton* b3;
    QPushButton* b4;
    QPlainTextEdit* Memo1;
    QLineEdit* IP;
    brimal::ui::SpinEdit* port;
    QLabel* Label1;
    QLabel* Label2;
    QGroupBox* GroupBox3;
    QRadioButton* proce;
    QRadioButton* RadioButton2;
    brimal::ui::CompletingCombo* comm;
    brimal::ui::SpinEdit* num_inp;
    brimal::ui::SpinEdit* durat;
    QLabel* Label3;
    QLabel* Label4;
    QFrame* Panel1;
    QLabel* Image1;
    QPlainTextEdit* AboutMemo;

    // The module link with the client socket and the poll timer; null once
    // the window has closed.
    [[nodiscard]] brimal::link::ModuleLink* link() const { return link_.get(); }
    // Brings the memo up to date with every log entry received so far.
    void flushLog();

    // Handlers. They raise brimal::Error; the window's signal connections
    // hand it to the exception display.
    void FormCreate();
    void FormClose();
    void b1Click(QPushButton* sender);
    void commChange();
    void rb1Click();
    void PageControl1Change();

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void buildControls();
    void connectHandlers();
    void applyTabOrder();
    [[nodiscard]] brimal::link::Endpoint endpoint() const;

    std::unique_ptr<brimal::link::ModuleLink> link_;
    brimal::ui::LogView* log_ = nullptr;
    // Focusable controls of the first two pages, in tab order.
    QList<QWidget*> tabOrder1_;
    QList<QWidget*> tabOrder2_;
    bool placed_ = false;
    bool closed_ = false;
};
