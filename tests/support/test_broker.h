#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace brimal::test {

struct BrokerOptions {
    // Non-empty: anonymous clients are refused and this one user is let in.
    QString username = {};
    QString password = {};
    // TLS on the listener, with a certificate for 127.0.0.1 and localhost
    // signed by a CA made for this broker alone (see TestBroker::caFile()).
    bool tls = false;
    // Sessions and retained messages kept on disk across restarts.
    bool persistence = false;
    // Topic filters no client may subscribe to (the SUBACK refuses them),
    // through mosquitto's dynamic security plugin; see canDenySubscriptions().
    QStringList denySubscribe = {};
    // mosquitto's own queue bounds (1,000 messages queued for a subscriber,
    // 20 in flight), as a plant's broker has them; else nothing is dropped.
    bool defaults = false;
};

// A real mosquitto broker for tests, on 127.0.0.1 and a port of its own, with
// its configuration, password file and certificates in a temporary folder.
// Nothing is persisted unless asked: a restarted broker has then forgotten
// every retained message and session. The port stays the same for the broker's lifetime, so
// a program under test can be pointed at it once and see it stop, restart or
// be killed.
//
//     TestBroker broker({.username = "gw", .password = "secret"});
//     QVERIFY2(broker.start(), qPrintable(broker.errorString()));
class TestBroker {
public:
    explicit TestBroker(BrokerOptions options = {});
    ~TestBroker();
    TestBroker(const TestBroker&) = delete;
    TestBroker& operator=(const TestBroker&) = delete;

    // Starts mosquitto and returns once it accepts connections (true), or
    // within a few seconds with the reason in errorString() (false). The
    // first start picks a free port; later ones keep it.
    [[nodiscard]] bool start();
    // SIGTERM, then waits for the broker to end (SIGKILL if it will not).
    void stop();
    // stop() then start() on the same port.
    [[nodiscard]] bool restart();
    // SIGKILL: clients lose the broker without a word from it.
    void kill();
    // Sends a signal to the broker: SIGSTOP freezes it with every connection
    // left open, SIGCONT lets it go on. stop() and the destructor let a
    // frozen broker go on first.
    void signal(int number);

    [[nodiscard]] bool running() const;
    // Whether denySubscribe can be had here.
    [[nodiscard]] static bool canDenySubscriptions();
    [[nodiscard]] QString host() const { return QStringLiteral("127.0.0.1"); }
    // 0 before the first start.
    [[nodiscard]] quint16 port() const { return port_; }
    // The CA that signed the broker's certificate (TLS brokers only).
    [[nodiscard]] QString caFile() const;
    // Everything mosquitto has written, across restarts.
    [[nodiscard]] QString log() const;
    // Why the last start() failed, followed by the broker's log.
    [[nodiscard]] QString errorString() const;

private:
    enum class Attempt { Listening, PortTaken, Failed };

    bool prepare();
    bool makeCertificates();
    bool run(const QString& program, const QStringList& arguments);
    bool writeConfig();
    Attempt attempt();
    bool acceptsConnections() const;
    void waitForEnd(int timeoutMs);
    bool fail(const QString& why);
    QString path(const QString& name) const { return dir_.filePath(name); }

    BrokerOptions options_;
    QTemporaryDir dir_;
    std::unique_ptr<QProcess> process_;
    quint16 port_ = 0;
    bool prepared_ = false;
    bool everListened_ = false;
    mutable QString log_;
    QString error_;
};

} // namespace brimal::test
