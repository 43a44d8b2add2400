#include "support/test_broker.h"

#include "support/loopback_peer.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTest>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace brimal::test {

namespace {

const QString mosquittoProgram = QStringLiteral("/usr/sbin/mosquitto");
constexpr char kDynamicSecurityPlugin[] = BRIMAL_MOSQUITTO_DYNSEC;
constexpr int startTimeoutMs = 5000;
constexpr int stopTimeoutMs = 5000;
// A restarted broker's port may still be held for a moment.
constexpr int samePortTimeoutMs = 5000;
constexpr int freshPortTries = 5;
// openssl and mosquitto_passwd
constexpr int toolTimeoutMs = 10000;

// Extensions for the two certificates; the subject comes on the command line.
constexpr char opensslConfig[] = R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[broker]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
)";

bool writeFile(const QString& name, const QByteArray& contents) {
    QFile f(name);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           f.write(contents) == contents.size();
}

} // namespace

TestBroker::TestBroker(BrokerOptions options) : options_(std::move(options)) {
    prepared_ = prepare();
}

TestBroker::~TestBroker() {
    // No event loop here: the destructor may run while the test unwinds.
    if (running()) {
        signal(SIGCONT);
        process_->terminate();
        if (!process_->waitForFinished(stopTimeoutMs)) {
            process_->kill();
            process_->waitForFinished(stopTimeoutMs);
        }
    }
}

bool TestBroker::prepare() {
    if (!dir_.isValid())
        return fail("cannot make a temporary folder: " + dir_.errorString());
    if (!options_.username.isEmpty() &&
        !run("mosquitto_passwd",
             {"-b", "-c", path("passwords"), options_.username, options_.password}))
        return false;
    return !options_.tls || makeCertificates();
}

bool TestBroker::makeCertificates() {
    if (!writeFile(path("openssl.cnf"), opensslConfig))
        return fail("cannot write " + path("openssl.cnf"));
    // A CA name of its own, so that another broker's CA is a stranger here.
    const QString caName =
        QStringLiteral("/CN=brimal test CA %1").arg(QRandomGenerator::global()->generate());
    const QStringList ecKey{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    return run("openssl",
               QStringList{"req", "-x509", "-config", "openssl.cnf", "-extensions", "ca"} + ecKey +
                   QStringList{"-keyout", "ca.key", "-out", "ca.crt", "-days", "2", "-subj",
                               caName}) &&
           run("openssl", QStringList{"req", "-new", "-config", "openssl.cnf"} + ecKey +
                              QStringList{"-keyout", "broker.key", "-out", "broker.csr", "-subj",
                                          "/CN=localhost"}) &&
           run("openssl", {"x509", "-req", "-in", "broker.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                           "-set_serial", "2", "-days", "2", "-extfile", "openssl.cnf",
                           "-extensions", "broker", "-out", "broker.crt"});
}

bool TestBroker::run(const QString& program, const QStringList& arguments) {
    QProcess p;
    p.setWorkingDirectory(dir_.path());
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, arguments);
    if (p.waitForFinished(toolTimeoutMs) && p.exitStatus() == QProcess::NormalExit &&
        p.exitCode() == 0)
        return true;
    return fail(QStringLiteral("%1 %2 failed (%3): %4")
                    .arg(program, arguments.join(' '), p.errorString(),
                         QString::fromLocal8Bit(p.readAll())));
}

bool TestBroker::canDenySubscriptions() {
    return kDynamicSecurityPlugin[0] != '\0' && QFile::exists(kDynamicSecurityPlugin);
}

bool TestBroker::writeConfig() {
    QByteArray conf = "# One test's broker: loopback only, nothing kept on disk.\n";
    // As root mosquitto would switch to its own user, who cannot read this folder.
    if (::geteuid() == 0)
        conf += "user root\n";
    conf += "log_dest stderr\n";
    if (options_.persistence)
        conf += "persistence true\npersistence_location " + dir_.path().toLocal8Bit() +
                "/\nautosave_interval 0\n";
    else
        conf += "persistence false\n";
    if (!options_.denySubscribe.isEmpty()) {
        if (!canDenySubscriptions())
            return fail("mosquitto's dynamic security plugin is missing");
        // mosquitto's ACL file grants every subscription and filters at
        // delivery; its dynamic security plugin refuses them in the SUBACK.
        QJsonArray acls;
        for (const QString& filter : options_.denySubscribe)
            acls.append(QJsonObject{{"acltype", "subscribeLiteral"},
                                    {"topic", filter},
                                    {"priority", 0},
                                    {"allow", false}});
        const QJsonObject dynsec{
            {"defaultACLAccess", QJsonObject{{"publishClientSend", true},
                                             {"publishClientReceive", true},
                                             {"subscribe", true},
                                             {"unsubscribe", true}}},
            {"clients", QJsonArray{}},
            {"groups",
             QJsonArray{QJsonObject{{"groupname", "anonymous"},
                                    {"roles", QJsonArray{QJsonObject{{"rolename", "deny"}}}},
                                    {"clients", QJsonArray{}}}}},
            {"roles", QJsonArray{QJsonObject{{"rolename", "deny"}, {"acls", acls}}}},
            {"anonymousGroup", "anonymous"}};
        if (!writeFile(path("dynsec.json"), QJsonDocument(dynsec).toJson()))
            return fail("cannot write " + path("dynsec.json"));
        conf += "plugin " + QByteArray(kDynamicSecurityPlugin) + "\nplugin_opt_config_file " +
                path("dynsec.json").toLocal8Bit() + "\n";
    }
    // A test's subscriber must see everything published: mosquitto would drop
    // what a slow subscriber has not taken past 1,000 queued messages, which
    // a busy machine reaches when 200 modules start at once.
    if (!options_.defaults)
        conf += "max_queued_messages 0\n";
    conf += "listener " + QByteArray::number(port_) + " 127.0.0.1\n";
    if (options_.tls)
        conf += "cafile " + path("ca.crt").toLocal8Bit() + "\ncertfile " +
                path("broker.crt").toLocal8Bit() + "\nkeyfile " + path("broker.key").toLocal8Bit() +
                "\n";
    if (options_.username.isEmpty()) {
        conf += "allow_anonymous true\n";
    } else {
        conf += "allow_anonymous false\npassword_file " + path("passwords").toLocal8Bit() + "\n";
    }
    if (!writeFile(path("mosquitto.conf"), conf))
        return fail("cannot write " + path("mosquitto.conf"));
    return true;
}

bool TestBroker::start() {
    if (!prepared_)
        return false;
    if (running())
        return true;
    error_.clear();
    const bool samePort = port_ != 0 && everListened_;
    const QDeadlineTimer samePortDeadline(samePortTimeoutMs);
    for (int tries = 1;; ++tries) {
        if (!samePort)
            port_ = refusingPort();
        if (!writeConfig())
            return false;
        switch (attempt()) {
        case Attempt::Listening:
            everListened_ = true;
            return true;
        case Attempt::Failed:
            return false;
        case Attempt::PortTaken:
            if (samePort ? samePortDeadline.hasExpired() : tries >= freshPortTries)
                return fail(QStringLiteral("port %1 stays taken").arg(port_));
            if (samePort)
                QTest::qWait(50);
        }
    }
}

TestBroker::Attempt TestBroker::attempt() {
    (void)log(); // what came before this run
    const qsizetype from = log_.size();
    process_ = std::make_unique<QProcess>();
    process_->setProcessChannelMode(QProcess::MergedChannels);
    process_->setWorkingDirectory(dir_.path());
    // A test that crashes or is killed by its timeout takes its broker along.
    process_->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    process_->start(mosquittoProgram, {"-c", path("mosquitto.conf")});
    if (!process_->waitForStarted(startTimeoutMs)) {
        fail("cannot run " + mosquittoProgram + ": " + process_->errorString());
        return Attempt::Failed;
    }
    const QDeadlineTimer deadline(startTimeoutMs);
    while (!deadline.hasExpired()) {
        if (process_->state() == QProcess::NotRunning) {
            if (log().indexOf("Address already in use", from) >= 0)
                return Attempt::PortTaken;
            fail(QStringLiteral("mosquitto ended (exit code %1) before it listened on port %2")
                     .arg(process_->exitCode())
                     .arg(port_));
            return Attempt::Failed;
        }
        // mosquitto says "running" once its listener is open; the connection
        // makes sure the port is really its own.
        if (log().indexOf(" running", from) >= 0 && acceptsConnections())
            return Attempt::Listening;
        QTest::qWait(10);
    }
    fail(QStringLiteral("mosquitto accepted no connection on port %1 within %2 ms")
             .arg(port_)
             .arg(startTimeoutMs));
    kill();
    return Attempt::Failed;
}

bool TestBroker::acceptsConnections() const {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port_);
    const QDeadlineTimer deadline(1000);
    while (socket.state() != QAbstractSocket::ConnectedState &&
           socket.state() != QAbstractSocket::UnconnectedState && !deadline.hasExpired())
        QTest::qWait(2);
    const bool accepted = socket.state() == QAbstractSocket::ConnectedState;
    socket.abort();
    return accepted;
}

void TestBroker::stop() {
    if (!running())
        return;
    signal(SIGCONT);
    process_->terminate();
    waitForEnd(stopTimeoutMs);
    if (running()) {
        process_->kill();
        waitForEnd(stopTimeoutMs);
    }
}

bool TestBroker::restart() {
    stop();
    return start();
}

void TestBroker::kill() {
    if (!running())
        return;
    process_->kill();
    waitForEnd(stopTimeoutMs);
}

void TestBroker::signal(int number) {
    if (running())
        ::kill(static_cast<pid_t>(process_->processId()), number);
}

void TestBroker::waitForEnd(int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    while (running() && !deadline.hasExpired())
        QTest::qWait(5);
    (void)log();
}

bool TestBroker::running() const {
    return process_ && process_->state() != QProcess::NotRunning;
}

QString TestBroker::caFile() const {
    return options_.tls ? path("ca.crt") : QString();
}

QString TestBroker::log() const {
    if (process_)
        log_ += QString::fromLocal8Bit(process_->readAll());
    return log_;
}

QString TestBroker::errorString() const {
    return error_ + "\n--- mosquitto's log:\n" + log();
}

bool TestBroker::fail(const QString& why) {
    error_ = why;
    return false;
}

} // namespace brimal::test
