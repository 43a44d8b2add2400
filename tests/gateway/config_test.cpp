// The gateway's configuration file: what it accepts, and the one line it
// gives for everything it refuses.
#include "gateway/config.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cstdlib>

using brimal::gateway::Config;
using brimal::gateway::loadConfig;
using brimal::gateway::parseConfig;
using brimal::gateway::readPassword;

namespace {
const QByteArray kGood =
    "{\n"
    "  \"broker\": {\"host\": \"127.0.0.1\", \"port\": 1883, \"client_id\": \"gw1\", \"prefix\": "
    "\"plant/hall\", \"keepalive_s\": 7},\n"
    "  \"heartbeat_ms\": 1000,\n"
    "  \"reply_timeout_ms\": 300,\n"
    "  \"modules\": [{\"name\": \"door-1\", \"host\": \"127.0.0.1\", \"port\": 9761},\n"
    "              {\"name\": \"Gate_2\", \"host\": \"module.example\", \"port\": 9762}]\n"
    "}";

// kGood with `from` replaced by `to` (which must occur).
QByteArray changed(const QByteArray& from, const QByteArray& to) {
    QByteArray json = kGood;
    const qsizetype at = json.indexOf(from);
    Q_ASSERT(at >= 0);
    return json.replace(at, from.size(), to);
}
} // namespace

class ConfigTest : public QObject {
    Q_OBJECT
private slots:
    void readsEveryField() {
        const auto result = parseConfig(kGood, QStringLiteral("gw.json"));
        QVERIFY2(result.config, qPrintable(result.error));
        const Config& c = *result.config;
        QCOMPARE(c.broker.host, QStringLiteral("127.0.0.1"));
        QCOMPARE(c.broker.port, 1883);
        QCOMPARE(c.broker.clientId, QStringLiteral("gw1"));
        QCOMPARE(c.broker.prefix, QStringLiteral("plant/hall"));
        QCOMPARE(c.broker.keepAliveS, 7);
        QCOMPARE(c.heartbeatMs, 1000);
        QCOMPARE(c.replyTimeoutMs, 300);
        QCOMPARE(c.modules.size(), 2);
        QCOMPARE(c.modules[1].name, QStringLiteral("Gate_2"));
        QCOMPARE(c.modules[1].host, QStringLiteral("module.example"));
        QCOMPARE(c.modules[1].port, 9762);
    }

    void defaults() {
        const auto result =
            parseConfig("{\"broker\": {\"host\": \"b\", \"client_id\": \"g\", \"prefix\": \"p\",\n"
                        "                                           \"ca_file\": \"/ca.pem\"},\n"
                        "                                           \"modules\": [{\"name\": "
                        "\"m\", \"host\": \"h\", \"port\": 1}]}",
                        QStringLiteral("gw.json"));
        QVERIFY2(result.config, qPrintable(result.error));
        QCOMPARE(result.config->broker.port, 8883); // TLS's port when a CA is given
        QCOMPARE(result.config->broker.keepAliveS, 10);
        QCOMPARE(result.config->heartbeatMs, 5000);
        QCOMPARE(result.config->replyTimeoutMs, 2000);
    }

    // What the package installs as /etc/brimal/gateway.json: a broker on
    // localhost and no modules yet, so that the service starts and waits.
    void packagedConfigurationLoads() {
        const auto result = loadConfig(QStringLiteral(BRIMAL_PACKAGED_CONFIG));
        QVERIFY2(result.config, qPrintable(result.error));
        QCOMPARE(result.config->broker.host, QStringLiteral("localhost"));
        QVERIFY(result.config->modules.isEmpty());
    }

    void refusesWithFileAndField_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("error");
        QTest::newRow("broken JSON") << QByteArray("{\n  \"broker\": {\n  \"host\" 1}")
                                     << "gw.json: not valid JSON at line 3, column";
        QTest::newRow("not an object")
            << QByteArray("[1]") << "gw.json: the top level must be an object";
        QTest::newRow("no broker")
            << changed("\"broker\"", "\"brokr\"") << "gw.json: broker is missing";
        QTest::newRow("no host") << changed("\"host\": \"127.0.0.1\", \"port\": 1883",
                                            "\"port\": 1883")
                                 << "gw.json: broker.host is missing";
        QTest::newRow("number for a string")
            << changed("\"gw1\"", "7") << "gw.json: broker.client_id must be a string";
        QTest::newRow("wildcard in prefix") << changed("\"plant/hall\"", "\"plant/+\"")
                                            << "gw.json: broker.prefix must not contain '+' or '#'";
        QTest::newRow("wildcard in client id")
            << changed("\"gw1\"", "\"gw#\"") << "gw.json: broker.client_id must not contain";
        QTest::newRow("password without user")
            << changed("\"prefix\": \"plant/hall\"",
                       "\"prefix\": \"p\", \"password_file\": \"/pw\"")
            << "gw.json: broker.username is missing";
        QTest::newRow("port out of range")
            << changed("1883", "65536")
            << "gw.json: broker.port must be a whole number from 1 to 65535";
        // libmosquitto refuses a keep-alive under 5 s; 0 would turn it off.
        QTest::newRow("keep-alive too short")
            << changed("\"keepalive_s\": 7", "\"keepalive_s\": 4")
            << "gw.json: broker.keepalive_s must be a whole number from 5 to 3600";
        QTest::newRow("keep-alive too long")
            << changed("\"keepalive_s\": 7", "\"keepalive_s\": 3601")
            << "gw.json: broker.keepalive_s must be a whole number from 5 to 3600";
        QTest::newRow("fractional heartbeat")
            << changed("1000", "1000.5") << "gw.json: heartbeat_ms must be a whole number";
        QTest::newRow("unknown field") << changed("\"heartbeat_ms\"", "\"heartbeat\"")
                                       << "gw.json: heartbeat is not a known field";
        QTest::newRow("modules not a list")
            << QByteArray("{\"broker\": {\"host\": \"b\", \"client_id\": \"g\", \"prefix\": "
                          "\"p\"}, \"modules\": {}}")
            << "gw.json: modules must be a list of modules";
        QTest::newRow("space in a name")
            << changed("\"door-1\"", "\"door 1\"")
            << "gw.json: modules[0].name \"door 1\" may hold only letters";
        QTest::newRow("slash in a name")
            << changed("\"door-1\"", "\"a/b\"") << "gw.json: modules[0].name \"a/b\" may hold only";
        QTest::newRow("wildcard in a name")
            << changed("\"Gate_2\"", "\"+\"") << "gw.json: modules[1].name \"+\" may hold only";
        QTest::newRow("reserved name") << changed("\"door-1\"", "\"gateway\"")
                                       << "gw.json: modules[0].name \"gateway\" is reserved";
        QTest::newRow("two of one name") << changed("\"Gate_2\"", "\"door-1\"")
                                         << "gw.json: modules[1].name \"door-1\" names two modules";
        QTest::newRow("module without port")
            << changed(", \"port\": 9762", "") << "gw.json: modules[1].port is missing";
        QTest::newRow("module field misspelt")
            << changed("\"port\": 9762", "\"prot\": 9762") << "gw.json: modules[1].port is missing";
    }
    void refusesWithFileAndField() {
        QFETCH(QByteArray, json);
        QFETCH(QString, error);
        const auto result = parseConfig(json, QStringLiteral("gw.json"));
        QVERIFY(!result.config);
        QVERIFY2(result.error.startsWith(error), qPrintable(result.error));
        QVERIFY(!result.error.contains(u'\n'));
    }

    // The password file must be the owner's alone; the variable stands in
    // when there is no file; the password itself never shows in an error.
    void password() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("pw"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("s3cret\n");
        file.close();
        Config config = *parseConfig(kGood, QStringLiteral("gw.json")).config;
        config.broker.username = QStringLiteral("gw");
        config.broker.passwordFile = path;

        QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
        auto result = readPassword(config, QStringLiteral("gw.json"));
        QVERIFY(!result.password);
        QVERIFY2(
            result.error.startsWith("gw.json: broker.password_file: " + path + ": others may read"),
            qPrintable(result.error));
        QVERIFY(!result.error.contains("s3cret"));

        QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
        result = readPassword(config, QStringLiteral("gw.json"));
        QCOMPARE(result.password.value_or("(none)"), QByteArray("s3cret"));

        config.broker.passwordFile.clear();
        ::setenv(brimal::gateway::kPasswordVariable, "from-env", 1);
        QCOMPARE(readPassword(config, {}).password.value_or("(none)"), QByteArray("from-env"));
        QVERIFY2(!qEnvironmentVariableIsSet(brimal::gateway::kPasswordVariable),
                 "the variable stays for whatever the gateway starts");
        QVERIFY(!readPassword(config, {}).password);

        config.broker.username.clear();
        ::setenv(brimal::gateway::kPasswordVariable, "from-env", 1);
        result = readPassword(config, QStringLiteral("gw.json"));
        QVERIFY(!result.password);
        QVERIFY2(result.error.startsWith("gw.json: broker.username is missing"),
                 qPrintable(result.error));
        QVERIFY(!result.error.contains("from-env"));
    }

    // The program says it in one line on standard error and exits 2.
    void programRefusesABadFile() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("gw.json"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(changed("\"door-1\"", "\"door 1\""));
        file.close();
        for (const QStringList& arguments :
             {QStringList{QStringLiteral("--config"), path}, QStringList{QStringLiteral("--bogus")},
              QStringList{}, QStringList{QStringLiteral("--config"), dir.filePath("none.json")}}) {
            QProcess gateway;
            gateway.start(QStringLiteral(BRIMAL_GATEWAY_EXE), arguments);
            QVERIFY(gateway.waitForFinished(10000));
            QCOMPARE(gateway.exitCode(), 2);
            const QByteArray error = gateway.readAllStandardError();
            QCOMPARE(error.count('\n'), 1);
            QVERIFY2(error.startsWith("brimal-gateway: "), error.constData());
            if (arguments.size() == 2 && arguments[1] == path)
                QVERIFY2(error.contains(path.toUtf8() + ": modules[0].name"), error.constData());
        }
    }
};

QTEST_GUILESS_MAIN(ConfigTest)
#include "config_test.moc"
