// The gateway's configuration file: what it accepts, and the one line it
// gives for everything it refuses.
#include "gateway/config.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cstdlib>
#include <sys/stat.h>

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
        QVERIFY(c.homeAssistant.discoveryPrefix.isEmpty()); // discovery off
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
        QCOMPARE(result.config->broker.maxRate, 2000);
        QVERIFY(result.config->output == brimal::gateway::Output::Topics);
        QVERIFY(!result.config->homeAssistant.perComponent);
        QCOMPARE(result.config->modules[0].inputs, brimal::gateway::InputLabels{});
    }

    void readsOutputRateAndLabels() {
        const auto result =
            parseConfig(changed("\"port\": 9761}",
                                "\"port\": 9761, \"inputs\": {\"0\": {\"name\": \"Front door\", "
                                "\"device_class\": \"door\"}, \"3\": {\"name\": \"Fan\"}}}")
                            .replace("\"keepalive_s\": 7", "\"keepalive_s\": 7, \"max_rate\": 0")
                            .replace("\"heartbeat_ms\"", "\"output\": \"both\", \"heartbeat_ms\""),
                        QStringLiteral("gw.json"));
        QVERIFY2(result.config, qPrintable(result.error));
        const Config& c = *result.config;
        QCOMPARE(c.broker.maxRate, 0);
        QVERIFY(c.output == brimal::gateway::Output::Both);
        QCOMPARE(c.modules[0].inputs[0].name, "Front door");
        QCOMPARE(c.modules[0].inputs[0].deviceClass, "door");
        QCOMPARE(c.modules[0].inputs[3].name, "Fan");
        QVERIFY(c.modules[0].inputs[3].deviceClass.isEmpty());
        QVERIFY(c.modules[0].inputs[1].name.isEmpty());
        QVERIFY(std::is_sorted(brimal::gateway::binarySensorClasses().begin(),
                               brimal::gateway::binarySensorClasses().end()));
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
        QTest::newRow("relative state folder")
            << changed("\"heartbeat_ms\"", "\"state_dir\": \"state\", \"heartbeat_ms\"")
            << "gw.json: state_dir must be an absolute path";
        QTest::newRow("journal bound of 0")
            << changed("\"heartbeat_ms\"", "\"journal_mb\": 0, \"heartbeat_ms\"")
            << "gw.json: journal_mb";
        QTest::newRow("hosts beside host")
            << changed("\"port\": 1883", "\"hosts\": [\"mq1\"]")
            << "gw.json: broker.hosts goes without broker.host and broker.port";
        QTest::newRow("hosts empty")
            << changed("\"host\": \"127.0.0.1\", \"port\": 1883", "\"hosts\": []")
            << "gw.json: broker.hosts must be a list";
        QTest::newRow("hosts with a bad port")
            << changed("\"host\": \"127.0.0.1\", \"port\": 1883",
                       "\"hosts\": [\"a:1\", \"b:70000\"]")
            << "gw.json: broker.hosts[1] port 70000 is not from 1 to 65535";
        QTest::newRow("hosts not strings")
            << changed("\"host\": \"127.0.0.1\", \"port\": 1883", "\"hosts\": [1883]")
            << "gw.json: broker.hosts[0] must be a string";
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
        QTest::newRow("empty segment") << changed("\"door-1\"", "\"a//b\"")
                                       << "gw.json: modules[0].name \"a//b\" may hold only";
        QTest::newRow("leading slash")
            << changed("\"door-1\"", "\"/a\"") << "gw.json: modules[0].name \"/a\" may hold only";
        QTest::newRow("trailing slash")
            << changed("\"door-1\"", "\"a/\"") << "gw.json: modules[0].name \"a/\" may hold only";
        QTest::newRow("nine segments")
            << changed("\"door-1\"", "\"a/b/c/d/e/f/g/h/i\"")
            << "gw.json: modules[0].name \"a/b/c/d/e/f/g/h/i\" has more than 8 segments";
        QTest::newRow("wildcard in a name")
            << changed("\"Gate_2\"", "\"+\"") << "gw.json: modules[1].name \"+\" may hold only";
        QTest::newRow("reserved name") << changed("\"door-1\"", "\"gateway\"")
                                       << "gw.json: modules[0].name \"gateway\" is reserved";
        QTest::newRow("reserved first segment")
            << changed("\"door-1\"", "\"gateway/gw1\"")
            << "gw.json: modules[0].name \"gateway/gw1\" is reserved";
        QTest::newRow("two of one name")
            << changed("\"Gate_2\"", "\"door-1\"")
            << "gw.json: modules[1].name \"door-1\" is also modules[0].name";
        QTest::newRow("a name within another's topics")
            << changed("\"Gate_2\"", "\"door-1/input\"")
            << "gw.json: modules[1].name \"door-1/input\" lies within the topics of "
               "modules[0].name \"door-1\"";
        // '-' sorts before '/': a plain sort would put "a-b" between "a" and "a/b".
        QTest::newRow("a name within another's, apart when sorted")
            << QByteArray("{\"broker\": {\"host\": \"b\", \"client_id\": \"g\", \"prefix\": "
                          "\"p\"}, \"modules\": [{\"name\": \"a/b/c\", \"host\": \"h\", "
                          "\"port\": 1}, {\"name\": \"a-b\", \"host\": \"h\", \"port\": 2}, "
                          "{\"name\": \"a/b-c\", \"host\": \"h\", \"port\": 3}, {\"name\": "
                          "\"a/b\", \"host\": \"h\", \"port\": 4}]}")
            << "gw.json: modules[0].name \"a/b/c\" lies within the topics of modules[3].name "
               "\"a/b\"";
        QTest::newRow("one host and port")
            << changed("\"module.example\", \"port\": 9762", "\"127.0.0.1\", \"port\": 9761")
            << "gw.json: modules[1] \"Gate_2\" has the host and port of modules[0] \"door-1\" "
               "(127.0.0.1 9761)";
        QTest::newRow("one host name in other letters")
            << changed("\"127.0.0.1\", \"port\": 9761", "\"Module.Example\", \"port\": 9762")
            << "gw.json: modules[1] \"Gate_2\" has the host and port of modules[0]";
        QTest::newRow("one IPv6 address spelt twice")
            << changed("\"127.0.0.1\", \"port\": 9761}", "\"::1\", \"port\": 9762}")
                   .replace("\"module.example\"", "\"0:0::0:1\"")
            << "gw.json: modules[1] \"Gate_2\" has the host and port of modules[0]";
        // What would reach the broker and fail there, or be cut short on the way.
        QTest::newRow("control character in client id")
            << changed("\"gw1\"", "\"gw\\u0007\"")
            << "gw.json: broker.client_id holds a control character (U+0007)";
        QTest::newRow("NUL in client id") << changed("\"gw1\"", "\"gw\\u0000x\"")
                                          << "gw.json: broker.client_id must not hold NUL";
        QTest::newRow("NUL in prefix") << changed("\"plant/hall\"", "\"plant\\u0000/x\"")
                                       << "gw.json: broker.prefix must not hold NUL";
        QTest::newRow("NUL in host")
            << changed("\"127.0.0.1\", \"port\": 1883", "\"127.0.0.1\\u0000x\", \"port\": 1883")
            << "gw.json: broker.host must not hold NUL";
        QTest::newRow("DEL in prefix") << changed("\"plant/hall\"", "\"plant\\u007f\"")
                                       << "gw.json: broker.prefix holds a control character "
                                          "(U+007F)";
        QTest::newRow("C1 control in prefix")
            << changed("\"plant/hall\"", "\"plant\\u0085\"")
            << "gw.json: broker.prefix holds a control character (U+0085)";
        QTest::newRow("non-character in prefix")
            << changed("\"plant/hall\"", "\"plant\\ufdd0\"")
            << "gw.json: broker.prefix holds a Unicode non-character (U+FDD0)";
        QTest::newRow("non-character past the first plane")
            << changed("\"plant/hall\"", "\"plant\\ud83f\\udffe\"")
            << "gw.json: broker.prefix holds a Unicode non-character (U+1FFFE)";
        QTest::newRow("lone surrogate in prefix")
            << changed("\"plant/hall\"", "\"plant\\ud800\"")
            << "gw.json: broker.prefix holds a lone UTF-16 surrogate";
        QTest::newRow("control character in user name")
            << changed("\"prefix\": \"plant/hall\"", "\"prefix\": \"p\", \"username\": \"g\\tw\"")
            << "gw.json: broker.username holds a control character (U+0009)";
        QTest::newRow("long prefix") << changed("\"plant/hall\"", '"' + QByteArray(1025, 'p') + '"')
                                     << "gw.json: broker.prefix is longer than 1024 bytes";
        QTest::newRow("long user name")
            << changed("\"prefix\": \"plant/hall\"",
                       "\"prefix\": \"p\", \"username\": \"" + QByteArray(65536, 'u') + '"')
            << "gw.json: broker.username is longer than 65535 bytes";
        // Text from the file stays on the refusal's one line.
        QTest::newRow("line break in a name")
            << changed("\"door-1\"", "\"a\\nb\"")
            << "gw.json: modules[0].name \"a\\u000ab\" may hold only";
        QTest::newRow("line break in an unknown key")
            << changed("\"heartbeat_ms\"", "\"heart\\u2028beat\"")
            << "gw.json: heart\\u2028beat is not a known field";
        QTest::newRow("lone surrogate in a host")
            << changed("\"module.example\"", "\"\\udc00x\"")
            << "gw.json: modules[1].host holds a lone UTF-16 surrogate";
        // QJsonDocument would keep the last one without a word.
        QTest::newRow("modules twice") << changed("\"modules\"", "\"modules\": [], \"modules\"")
                                       << "gw.json: modules is given twice";
        QTest::newRow("broker field twice")
            << changed("\"port\": 1883", "\"port\": 1883, \"port\": 1884")
            << "gw.json: broker.port is given twice";
        QTest::newRow("module field twice, spelt otherwise")
            << changed("\"port\": 9762", "\"port\": 9762, \"\\u0070ort\": 9763")
            << "gw.json: modules[1].port is given twice";
        QTest::newRow("reply timeout as long as the heartbeat")
            << changed("\"reply_timeout_ms\": 300", "\"reply_timeout_ms\": 1000")
            << "gw.json: reply_timeout_ms (1000) must be less than heartbeat_ms (1000)";
        QTest::newRow("reply timeout past a default heartbeat")
            << changed("  \"heartbeat_ms\": 1000,\n", "").replace("300", "5000")
            << "gw.json: reply_timeout_ms (5000) must be less than heartbeat_ms (5000)";
        QTest::newRow("heartbeat too short")
            << changed("1000", "99")
            << "gw.json: heartbeat_ms must be a whole number from 100 to 3600000";
        QTest::newRow("reply timeout too short")
            << changed("300", "9")
            << "gw.json: reply_timeout_ms must be a whole number from 10 to 600000";
        QTest::newRow("module without port")
            << changed(", \"port\": 9762", "") << "gw.json: modules[1].port is missing";
        QTest::newRow("metrics not an object")
            << changed("\"modules\"", "\"metrics\": \"127.0.0.1:9762\", \"modules\"")
            << "gw.json: metrics must be an object";
        QTest::newRow("metrics without listen")
            << changed("\"modules\"", "\"metrics\": {}, \"modules\"")
            << "gw.json: metrics.listen is missing";
        QTest::newRow("metrics field misspelt")
            << changed("\"modules\"", "\"metrics\": {\"listen\": \"127.0.0.1:1\", \"lisen\": 1}, "
                                      "\"modules\"")
            << "gw.json: metrics.lisen is not a known field";
        for (const char* listen : {"localhost:9762", "127.0.0.1", "9762", ":9762", "1:9762",
                                   "127.0.0.1:x", "[::1]", "::1:9762", "[fe80::1%lo]:9762"})
            QTest::addRow("metrics at %s", listen)
                << changed("\"modules\"",
                           "\"metrics\": {\"listen\": \"" + QByteArray(listen) + "\"}, \"modules\"")
                << "gw.json: metrics.listen \"" + QString::fromLatin1(listen) + "\" must";
        QTest::newRow("metrics port out of range")
            << changed("\"modules\"", "\"metrics\": {\"listen\": \"127.0.0.1:65536\"}, \"modules\"")
            << "gw.json: metrics.listen port 65536 is not from 0 to 65535";
        QTest::newRow("http and metrics both")
            << changed("\"modules\"", "\"http\": {\"listen\": \"127.0.0.1:1\"}, \"metrics\": "
                                      "{\"listen\": \"127.0.0.1:2\"}, \"modules\"")
            << "gw.json: metrics is the old name of http: give one";
        QTest::newRow("http without listen")
            << changed("\"modules\"", "\"http\": {\"head_timeout_ms\": 100}, \"modules\"")
            << "gw.json: http.listen is missing";
        QTest::newRow("head timeout too short")
            << changed("\"modules\"", "\"http\": {\"listen\": \"127.0.0.1:1\", "
                                      "\"head_timeout_ms\": 49}, \"modules\"")
            << "gw.json: http.head_timeout_ms must be a whole number from 50 to 600000";
        QTest::newRow("write timeout not a number")
            << changed("\"modules\"", "\"metrics\": {\"listen\": \"127.0.0.1:1\", "
                                      "\"write_timeout_ms\": \"1s\"}, \"modules\"")
            << "gw.json: metrics.write_timeout_ms must be a whole number from 50 to 600000";
        // Home Assistant's discovery: its prefix is checked like the broker's.
        QTest::newRow("discovery not an object")
            << changed("\"heartbeat_ms\"", "\"homeassistant\": true, \"heartbeat_ms\"")
            << "gw.json: homeassistant must be an object";
        QTest::newRow("discovery without prefix")
            << changed("\"heartbeat_ms\"", "\"homeassistant\": {}, \"heartbeat_ms\"")
            << "gw.json: homeassistant.discovery_prefix is missing";
        QTest::newRow("discovery field misspelt")
            << changed("\"heartbeat_ms\"",
                       "\"homeassistant\": {\"discovery_prefix\": \"ha\", \"retain\": 1}, "
                       "\"heartbeat_ms\"")
            << "gw.json: homeassistant.retain is not a known field";
        QTest::newRow("wildcard in discovery prefix")
            << changed("\"heartbeat_ms\"",
                       "\"homeassistant\": {\"discovery_prefix\": \"ha/#\"}, \"heartbeat_ms\"")
            << "gw.json: homeassistant.discovery_prefix must not contain '+' or '#'";
        QTest::newRow("control character in discovery prefix")
            << changed("\"heartbeat_ms\"",
                       "\"homeassistant\": {\"discovery_prefix\": \"h\\u0000a\"}, "
                       "\"heartbeat_ms\"")
            << "gw.json: homeassistant.discovery_prefix must not hold NUL";
        QTest::newRow("discovery prefix the broker's")
            << changed("\"heartbeat_ms\"",
                       "\"homeassistant\": {\"discovery_prefix\": \"plant/hall\"}, "
                       "\"heartbeat_ms\"")
            << "gw.json: homeassistant.discovery_prefix \"plant/hall\" must lie apart from "
               "broker.prefix \"plant/hall\"";
        QTest::newRow("discovery prefix within the broker's")
            << changed("\"heartbeat_ms\"",
                       "\"homeassistant\": {\"discovery_prefix\": \"plant/hall/ha\"}, "
                       "\"heartbeat_ms\"")
            << "gw.json: homeassistant.discovery_prefix \"plant/hall/ha\" must lie apart";
        QTest::newRow("broker's prefix within discovery's")
            << changed("\"heartbeat_ms\"",
                       "\"homeassistant\": {\"discovery_prefix\": \"plant\"}, \"heartbeat_ms\"")
            << "gw.json: homeassistant.discovery_prefix \"plant\" must lie apart";
        QTest::newRow("module field misspelt")
            << changed("\"port\": 9762", "\"prot\": 9762") << "gw.json: modules[1].port is missing";
        const auto inputs = [](const QByteArray& labels) {
            return changed("\"port\": 9761}", "\"port\": 9761, \"inputs\": " + labels + "}");
        };
        QTest::newRow("no such device class")
            << inputs(R"({"2": {"name": "Hall", "device_class": "dor"}})")
            << "gw.json: modules[0].inputs.2.device_class \"dor\" of module \"door-1\", input 2, "
               "is not a device class of Home Assistant's binary sensors (battery, ";
        QTest::newRow("a sensor's class, not a binary sensor's")
            << inputs(R"({"0": {"device_class": "temperature"}})")
            << "gw.json: modules[0].inputs.0.device_class \"temperature\" of module";
        QTest::newRow("no input 4")
            << inputs(R"({"4": {"name": "x"}})")
            << "gw.json: modules[0].inputs.4 is no input: inputs are 0 to 3";
        QTest::newRow("input spelt 01")
            << inputs(R"({"01": {"name": "x"}})") << "gw.json: modules[0].inputs.01 is no input";
        QTest::newRow("inputs a list")
            << inputs(R"(["a"])") << "gw.json: modules[0].inputs must be an object";
        QTest::newRow("empty input name") << inputs(R"({"1": {"name": ""}})")
                                          << "gw.json: modules[0].inputs.1.name must not be empty";
        QTest::newRow("control character in an input name")
            << inputs(R"({"1": {"name": "a\u0007b"}})")
            << "gw.json: modules[0].inputs.1.name holds a control character (U+0007)";
        QTest::newRow("input field misspelt") << inputs(R"({"1": {"nmae": "x"}})")
                                              << "gw.json: modules[0].inputs.1.nmae is not a "
                                                 "known field";
        QTest::newRow("no such output")
            << changed("\"heartbeat_ms\"", "\"output\": \"xml\", \"heartbeat_ms\"")
            << "gw.json: output \"xml\" is none of \"topics\", \"json\" and \"both\"";
        QTest::newRow("negative rate") << changed("\"keepalive_s\": 7", "\"max_rate\": -1")
                                       << "gw.json: broker.max_rate must be a whole number from 0 "
                                          "to 1000000";
        QTest::newRow("per_component a string")
            << changed("\"heartbeat_ms\"", "\"homeassistant\": {\"discovery_prefix\": \"ha\", "
                                           "\"per_component\": \"yes\"}, \"heartbeat_ms\"")
            << "gw.json: homeassistant.per_component must be true or false";
    }
    void refusesWithFileAndField() {
        QFETCH(QByteArray, json);
        QFETCH(QString, error);
        const auto result = parseConfig(json, QStringLiteral("gw.json"));
        QVERIFY(!result.config);
        QVERIFY2(result.error.startsWith(error), qPrintable(result.error));
        QVERIFY(!result.error.contains(u'\n'));
    }

    // Names with structure, and names that only look alike.
    void acceptsNamesInSegments() {
        const auto result = parseConfig(
            "{\"broker\": {\"host\": \"b\", \"client_id\": \"g\", \"prefix\": \"p\"}, "
            "\"modules\": [{\"name\": \"hall-1/door-1\", \"host\": \"h\", \"port\": 1}, "
            "{\"name\": \"a/b/c/d/e/f/g/h\", \"host\": \"h\", \"port\": 2}, "
            "{\"name\": \"x/gateway\", \"host\": \"h\", \"port\": 3}, "
            "{\"name\": \"a-b\", \"host\": \"h\", \"port\": 4}, "
            "{\"name\": \"ab\", \"host\": \"h\", \"port\": 5}, "
            "{\"name\": \"a/b-c\", \"host\": \"h\", \"port\": 6}, "
            "{\"name\": \"hall-1/door-10\", \"host\": \"h\", \"port\": 7}]}",
            QStringLiteral("gw.json"));
        QVERIFY2(result.config, qPrintable(result.error));
        QCOMPARE(result.config->modules.size(), 7);
        QCOMPARE(result.config->modules[0].name, QStringLiteral("hall-1/door-1"));
    }

    // A fleet's worth of names is checked by sorting, not pair by pair; the
    // conflict is found wherever it is.
    void checksManyNames() {
        QByteArray json = "{\"broker\": {\"host\": \"b\", \"client_id\": \"g\", \"prefix\": "
                          "\"p\"}, \"modules\": [";
        constexpr int kModules = 100000;
        for (int i = 0; i < kModules; ++i)
            json += QStringLiteral("{\"name\": \"hall-%1/door-%2\", \"host\": \"h%1\", \"port\": "
                                   "%3},")
                        .arg(i % 100)
                        .arg(i / 100)
                        .arg(i / 100 + 1)
                        .toUtf8();
        json += "{\"name\": \"hall-7/door-500/x\", \"host\": \"h\", \"port\": 1}]}";
        const auto result = parseConfig(json, QStringLiteral("gw.json"));
        QVERIFY(!result.config);
        QCOMPARE(result.error, QStringLiteral("gw.json: modules[100000].name "
                                              "\"hall-7/door-500/x\" lies within the topics of "
                                              "modules[50007].name \"hall-7/door-500\""));
        json.replace("/x\"", "-x\"");
        QVERIFY(parseConfig(json, QStringLiteral("gw.json")).config);
    }

    void readsMetricsAddress_data() {
        QTest::addColumn<QString>("listen");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::newRow("loopback") << "127.0.0.1:9762"
                                  << "127.0.0.1" << 9762;
        QTest::newRow("every IPv4 address") << "0.0.0.0:9100"
                                            << "0.0.0.0" << 9100;
        QTest::newRow("IPv6, any free port") << "[::1]:0"
                                             << "::1" << 0;
        QTest::newRow("IPv6 spelt long") << "[0:0::1]:80"
                                         << "::1" << 80;
    }
    void readsMetricsAddress() {
        QFETCH(QString, listen);
        // The section's name, and its older one.
        for (const QByteArray section : {"http", "metrics"}) {
            const auto result =
                parseConfig(changed("\"modules\"", "\"" + section + "\": {\"listen\": \"" +
                                                       listen.toUtf8() + "\"}, \"modules\""),
                            QStringLiteral("gw.json"));
            QVERIFY2(result.config, qPrintable(result.error));
            QVERIFY(result.config->metrics);
            QTEST(result.config->metrics->host, "host");
            QTEST(static_cast<int>(result.config->metrics->port), "port");
            QCOMPARE(result.config->metrics->headTimeoutMs, 10000);
            QCOMPARE(result.config->metrics->writeTimeoutMs, 10000);
        }
        QVERIFY(!parseConfig(kGood, QStringLiteral("gw.json")).config->metrics);
        const auto timed = parseConfig(
            changed("\"modules\"", "\"http\": {\"listen\": \"" + listen.toUtf8() +
                                       "\", \"head_timeout_ms\": 50, \"write_timeout_ms\": "
                                       "600000}, \"modules\""),
            QStringLiteral("gw.json"));
        QVERIFY2(timed.config, qPrintable(timed.error));
        QCOMPARE(timed.config->metrics->headTimeoutMs, 50);
        QCOMPARE(timed.config->metrics->writeTimeoutMs, 600000);
    }

    // What the gateway reads is what it would write.
    void writesWhatItReads() {
        Config config = *parseConfig(kGood, QStringLiteral("gw.json")).config;
        config.broker.username = QStringLiteral("gw");
        config.broker.passwordFile = QStringLiteral("/pw");
        config.broker.caFile = QStringLiteral("/ca.pem");
        config.modules[0].name = QStringLiteral("hall/door-1");
        for (const QString& host : {QStringLiteral("::1"), QStringLiteral("127.0.0.1")}) {
            config.metrics = brimal::gateway::MetricsConfig{host, 9762};
            config.metrics->headTimeoutMs = host == u"::1" ? 300 : 10000;
            const auto again = parseConfig(brimal::gateway::configToJson(config), "again.json");
            QVERIFY2(again.config, qPrintable(again.error));
            QVERIFY(*again.config == config);
        }
        config.metrics.reset();
        config.homeAssistant.discoveryPrefix = QStringLiteral("plant/hallway");
        config.broker.standbys = {{QStringLiteral("::1"), 1884}, {QStringLiteral("mq3"), 8883}};
        config.stateDir = QStringLiteral("/var/lib/brimal-gateway");
        config.journalMb = 5;
        config.homeAssistant.perComponent = true;
        config.output = brimal::gateway::Output::Json;
        config.broker.maxRate = 0;
        config.modules[1].inputs[2] = {QStringLiteral("Hall motion"), QStringLiteral("motion")};
        config.modules[1].inputs[0] = {{}, QStringLiteral("window")};
        const auto again = parseConfig(brimal::gateway::configToJson(config), "again.json");
        QVERIFY2(again.config, qPrintable(again.error));
        QVERIFY(*again.config == config);
    }

    // "hosts" in place of host and port: the first is the broker, the rest
    // are standbys, a port left out is the default.
    void readsBrokerHosts() {
        const auto result =
            parseConfig(changed("\"host\": \"127.0.0.1\", \"port\": 1883",
                                "\"hosts\": [\"mq1:1884\", \"[::1]:1885\", \"mq3\"]"),
                        QStringLiteral("gw.json"));
        QVERIFY2(result.config, qPrintable(result.error));
        const auto& b = result.config->broker;
        QCOMPARE(b.host, QStringLiteral("mq1"));
        QCOMPARE(b.port, 1884);
        QCOMPARE(b.standbys.size(), 2);
        QCOMPARE(b.standbys[0].host, QStringLiteral("::1"));
        QCOMPARE(b.standbys[0].port, 1885);
        QCOMPARE(b.standbys[1].host, QStringLiteral("mq3"));
        QCOMPARE(b.standbys[1].port, 1883);
    }

    // The file itself: a regular one of at most 16 MB. A device or a FIFO is
    // refused without being read (a FIFO without a writer would hang the
    // start, /dev/zero would fill the memory).
    void refusesFilesThatAreNotConfigurations() {
        QTemporaryDir dir;
        const QString fifo = dir.filePath(QStringLiteral("fifo"));
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        const QString large = dir.filePath(QStringLiteral("large.json"));
        QFile file(large);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(kGood.left(kGood.size() - 1));
        file.write(QByteArray(brimal::gateway::kMaxConfigBytes - kGood.size() + 1, ' '));
        file.write("}");
        file.close();
        const auto refusal = [](const QString& path) { return loadConfig(path).error; };
        QCOMPARE(refusal(QStringLiteral("/dev/zero")),
                 QStringLiteral("/dev/zero: not a regular file"));
        QCOMPARE(refusal(fifo), fifo + QStringLiteral(": not a regular file"));
        QCOMPARE(refusal(dir.path()), dir.path() + QStringLiteral(": not a regular file"));
        QCOMPARE(refusal(large), large + QStringLiteral(": longer than 16777216 bytes"));
        QVERIFY(file.resize(brimal::gateway::kMaxConfigBytes - 1));
        QVERIFY(file.open(QIODevice::Append));
        file.write("}");
        file.close();
        const auto atTheLimit = loadConfig(large);
        QVERIFY2(atTheLimit.config, qPrintable(atTheLimit.error));

        // The password file likewise, opened without blocking.
        Config config = *atTheLimit.config;
        config.broker.username = QStringLiteral("gw");
        config.broker.passwordFile = fifo;
        QCOMPARE(readPassword(config, QStringLiteral("gw.json")).error,
                 "gw.json: broker.password_file: " + fifo + ": not a regular file");
        config.broker.passwordFile = QStringLiteral("/dev/zero");
        QCOMPARE(readPassword(config, QStringLiteral("gw.json")).error,
                 QStringLiteral("gw.json: broker.password_file: /dev/zero: not a regular file"));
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
        const QString fifo = dir.filePath(QStringLiteral("fifo"));
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        for (const QStringList& arguments :
             {QStringList{QStringLiteral("--config"), path}, QStringList{QStringLiteral("--bogus")},
              QStringList{}, QStringList{QStringLiteral("--config"), dir.filePath("none.json")},
              QStringList{QStringLiteral("--config"), QStringLiteral("/dev/zero")},
              QStringList{QStringLiteral("--config"), fifo}}) {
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
