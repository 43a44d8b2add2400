<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="ru">
<context>
    <name>Cli</name>
    <message>
        <source>off</source>
        <translation>off</translation>
    </message>
    <message>
        <source>on</source>
        <translation>on</translation>
    </message>
    <message>
        <source>input %1: processing %2, bounce time %3 × %4 ms = %5 ms</source>
        <translation>input %1: processing %2, bounce time %3 × %4 ms = %5 ms</translation>
    </message>
    <message>
        <source>no module given</source>
        <translation>no module given</translation>
    </message>
    <message>
        <source>no command given</source>
        <translation>no command given</translation>
    </message>
    <message>
        <source>&apos;%1&apos; is not HOST[:PORT] (PORT 1..65535)</source>
        <translation>&apos;%1&apos; is not HOST[:PORT] (PORT 1..65535)</translation>
    </message>
    <message>
        <source>the port is given twice</source>
        <translation>the port is given twice</translation>
    </message>
    <message>
        <source>--port takes 1..65535, not &apos;%1&apos;</source>
        <translation>--port takes 1..65535, not &apos;%1&apos;</translation>
    </message>
    <message>
        <source>--timeout takes 1..%1 ms, not &apos;%2&apos;</source>
        <translation>--timeout takes 1..%1 ms, not &apos;%2&apos;</translation>
    </message>
    <message>
        <source>unknown command &apos;%1&apos;</source>
        <translation>unknown command &apos;%1&apos;</translation>
    </message>
    <message>
        <source>&apos;%1&apos; takes %2</source>
        <translation>&apos;%1&apos; takes %2</translation>
    </message>
    <message>
        <source>hex bytes</source>
        <translation>hex bytes</translation>
    </message>
    <message>
        <source>no arguments</source>
        <translation>no arguments</translation>
    </message>
    <message>
        <source>%1 argument(s)</source>
        <translation>%1 argument(s)</translation>
    </message>
    <message>
        <source>--count takes a number from 1, not &apos;%1&apos;</source>
        <translation>--count takes a number from 1, not &apos;%1&apos;</translation>
    </message>
    <message>
        <source>--count and --reconnect go with watch only</source>
        <translation>--count and --reconnect go with watch only</translation>
    </message>
    <message>
        <source>the input is 0..3, not &apos;%1&apos;</source>
        <translation>the input is 0..3, not &apos;%1&apos;</translation>
    </message>
    <message>
        <source>processing is on or off, not &apos;%1&apos;</source>
        <translation>processing is on or off, not &apos;%1&apos;</translation>
    </message>
    <message>
        <source>the bounce time is 0..255 (units of 20 ms), not &apos;%1&apos;</source>
        <translation>the bounce time is 0..255 (units of 20 ms), not &apos;%1&apos;</translation>
    </message>
    <message>
        <source>&apos;send&apos; takes pairs of hex digits (1..%1 bytes), not &apos;%2&apos;</source>
        <translation>&apos;send&apos; takes pairs of hex digits (1..%1 bytes), not &apos;%2&apos;</translation>
    </message>
    <message>
        <source>%1 answered &apos;unknown command&apos; to %2</source>
        <translation>%1 answered &apos;unknown command&apos; to %2</translation>
    </message>
    <message>
        <source>no reply to %1 from %2 within %3 ms</source>
        <translation>no reply to %1 from %2 within %3 ms</translation>
    </message>
    <message>
        <source>%1 closed the connection before answering</source>
        <translation>%1 closed the connection before answering</translation>
    </message>
    <message>
        <source>%1; next try in %2 ms</source>
        <translation>%1; next try in %2 ms</translation>
    </message>
    <message>
        <source>cannot connect to %1: %2</source>
        <translation>cannot connect to %1: %2</translation>
    </message>
    <message>
        <source>cannot write to standard output: %1</source>
        <translation>cannot write to standard output: %1</translation>
    </message>
</context>
<context>
    <name>ClientSocket</name>
    <message>
        <source>Can&apos;t change value while socket is active</source>
        <translation>Can&apos;t change value while socket is active</translation>
    </message>
    <message>
        <source>Host not found</source>
        <translation>Host not found</translation>
    </message>
    <message>
        <source>Windows socket error: %1 (%2), on API &apos;%3&apos;</source>
        <translation>Windows socket error: %1 (%2), on API &apos;%3&apos;</translation>
    </message>
    <message>
        <source>Socket error: %1 (%2), on API &apos;%3&apos;</source>
        <translation>Socket error: %1 (%2), on API &apos;%3&apos;</translation>
    </message>
</context>
<context>
    <name>Gateway</name>
    <message>
        <source>must be a string</source>
        <translation>must be a string</translation>
    </message>
    <message>
        <source>must not be empty</source>
        <translation>must not be empty</translation>
    </message>
    <message>
        <source>must not hold NUL</source>
        <translation>must not hold NUL</translation>
    </message>
    <message>
        <source>holds a lone UTF-16 surrogate</source>
        <translation>holds a lone UTF-16 surrogate</translation>
    </message>
    <message>
        <source>must be a whole number from %1 to %2</source>
        <translation>must be a whole number from %1 to %2</translation>
    </message>
    <message>
        <source>is missing</source>
        <translation>is missing</translation>
    </message>
    <message>
        <source>must not be null</source>
        <translation>must not be null</translation>
    </message>
    <message>
        <source>is not a known field</source>
        <translation>is not a known field</translation>
    </message>
    <message>
        <source>must be an object</source>
        <translation>must be an object</translation>
    </message>
    <message>
        <source>holds a control character (%1)</source>
        <translation>holds a control character (%1)</translation>
    </message>
    <message>
        <source>holds a Unicode non-character (%1)</source>
        <translation>holds a Unicode non-character (%1)</translation>
    </message>
    <message>
        <source>is longer than %1 bytes</source>
        <translation>is longer than %1 bytes</translation>
    </message>
    <message>
        <source>must not contain &apos;+&apos; or &apos;#&apos;</source>
        <translation>must not contain &apos;+&apos; or &apos;#&apos;</translation>
    </message>
    <message>
        <source> must not name an interface</source>
        <translation> must not name an interface</translation>
    </message>
    <message>
        <source>port %1 is not from 0 to 65535</source>
        <translation>port %1 is not from 0 to 65535</translation>
    </message>
    <message>
        <source> has more than %1 segments</source>
        <translation> has more than %1 segments</translation>
    </message>
    <message>
        <source>%1 lies within the topics of modules[%2].name %3</source>
        <translation>%1 lies within the topics of modules[%2].name %3</translation>
    </message>
    <message>
        <source>is missing: a password goes with a user name</source>
        <translation>is missing: a password goes with a user name</translation>
    </message>
    <message>
        <source>%1 must lie apart from broker.prefix %2</source>
        <translation>%1 must lie apart from broker.prefix %2</translation>
    </message>
    <message>
        <source>(%1) must be less than heartbeat_ms (%2)</source>
        <translation>(%1) must be less than heartbeat_ms (%2)</translation>
    </message>
    <message>
        <source>must be a list of modules</source>
        <translation>must be a list of modules</translation>
    </message>
    <message>
        <source>%1 is also modules[%2].name</source>
        <translation>%1 is also modules[%2].name</translation>
    </message>
    <message>
        <source>%1 has the host and port of modules[%2] %3 (%4 %5)</source>
        <translation>%1 has the host and port of modules[%2] %3 (%4 %5)</translation>
    </message>
    <message>
        <source>line %1, column %2</source>
        <translation>line %1, column %2</translation>
    </message>
    <message>
        <source>not a regular file</source>
        <translation>not a regular file</translation>
    </message>
    <message>
        <source>%1: not valid JSON at %2: %3</source>
        <translation>%1: not valid JSON at %2: %3</translation>
    </message>
    <message>
        <source>: the top level must be an object</source>
        <translation>: the top level must be an object</translation>
    </message>
    <message>
        <source>%1: %2 is given twice</source>
        <translation>%1: %2 is given twice</translation>
    </message>
    <message>
        <source>%1: longer than %2 bytes</source>
        <translation>%1: longer than %2 bytes</translation>
    </message>
    <message>
        <source>%1: broker.password_file: %2</source>
        <translation>%1: broker.password_file: %2</translation>
    </message>
    <message>
        <source>: holds no password</source>
        <translation>: holds no password</translation>
    </message>
    <message>
        <source>lost the broker: %1</source>
        <translation>lost the broker: %1</translation>
    </message>
    <message>
        <source>%1: cannot reach %2:%3: %4; trying again</source>
        <translation>%1: cannot reach %2:%3: %4; trying again</translation>
    </message>
    <message>
        <source>%1: removed</source>
        <translation>%1: removed</translation>
    </message>
    <message>
        <source>metrics at http://%1/metrics</source>
        <translation>metrics at http://%1/metrics</translation>
    </message>
    <message>
        <source>status page at http://%1/</source>
        <translation>status page at http://%1/</translation>
    </message>
    <message>
        <source>is the old name of http: give one</source>
        <translation>is the old name of http: give one</translation>
    </message>
    <message>
        <source>Home Assistant has started: every config and value goes again</source>
        <translation>Home Assistant has started: every config and value goes again</translation>
    </message>
    <message>
        <source>reload: Home Assistant discovery is off; its configs are emptied</source>
        <translation>reload: Home Assistant discovery is off; its configs are emptied</translation>
    </message>
    <message>
        <source>%1: reboot asked for on %2</source>
        <translation>%1: reboot asked for on %2</translation>
    </message>
    <message>
        <source>%1: no longer configured; its retained topics are emptied</source>
        <translation>%1: no longer configured; its retained topics are emptied</translation>
    </message>
    <message>
        <source>%1 refusals of commands could not be published</source>
        <translation>%1 refusals of commands could not be published</translation>
    </message>
    <message>
        <source>could not publish the refusal of a command on %1</source>
        <translation>could not publish the refusal of a command on %1</translation>
    </message>
    <message>
        <source>reload: broker.ca_file: %1; going on as before</source>
        <translation>reload: broker.ca_file: %1; going on as before</translation>
    </message>
    <message>
        <source>reload: the metrics endpoint is closed</source>
        <translation>reload: the metrics endpoint is closed</translation>
    </message>
    <message>
        <source>reload: %1: %2; %3</source>
        <translation>reload: %1: %2; %3</translation>
    </message>
    <message>
        <source>%1: now at %2:%3</source>
        <translation>%1: now at %2:%3</translation>
    </message>
    <message>
        <source>configuration reloaded: %1 modules</source>
        <translation>configuration reloaded: %1 modules</translation>
    </message>
    <message>
        <source>%1 retained topics of removed modules could not be emptied in time</source>
        <translation>%1 retained topics of removed modules could not be emptied in time</translation>
    </message>
    <message>
        <source>reload: now with the broker at %1:%2 under %3</source>
        <translation>reload: now with the broker at %1:%2 under %3</translation>
    </message>
    <message>
        <source>unexpected argument &apos;%1&apos;</source>
        <translation>unexpected argument &apos;%1&apos;</translation>
    </message>
    <message>
        <source>--config FILE is required</source>
        <translation>--config FILE is required</translation>
    </message>
    <message>
        <source>%1: broker.ca_file: %2</source>
        <translation>%1: broker.ca_file: %2</translation>
    </message>
    <message>
        <source>shard %1/%2: %3 of the %4 modules, as %5</source>
        <translation>shard %1/%2: %3 of the %4 modules, as %5</translation>
    </message>
    <message>
        <source>configuration reloaded: %1 modules, %2 of them in shard %3/%4</source>
        <translation>configuration reloaded: %1 modules, %2 of them in shard %3/%4</translation>
    </message>
    <message>
        <source>--shard &apos;%1&apos;: give K/N, shard K of N, 1 &lt;= K &lt;= N &lt;= %2</source>
        <translation>--shard &apos;%1&apos;: give K/N, shard K of N, 1 &lt;= K &lt;= N &lt;= %2</translation>
    </message>
    <message>
        <source>a name of %1 characters is longer than %2 bytes</source>
        <translation>a name of %1 characters is longer than %2 bytes</translation>
    </message>
    <message>
        <source>%1: not a list of names (%2 bytes); nothing an earlier run served is emptied</source>
        <translation>%1: not a list of names (%2 bytes); nothing an earlier run served is emptied</translation>
    </message>
    <message>
        <source>an entry that is no text</source>
        <translation>an entry that is no text</translation>
    </message>
    <message>
        <source>%1 lists what is no module name, left alone: %2</source>
        <translation>%1 lists what is no module name, left alone: %2</translation>
    </message>
    <message>
        <source>%1 lists %2 more entries that are no module names, left alone</source>
        <translation>%1 lists %2 more entries that are no module names, left alone</translation>
    </message>
    <message>
        <source>must be true or false</source>
        <translation>must be true or false</translation>
    </message>
    <message>
        <source>%1: credential %2</source>
        <translation>%1: credential %2</translation>
    </message>
    <message>
        <source>reload: %1; going on as before</source>
        <translation>reload: %1; going on as before</translation>
    </message>
    <message>
        <source>reading the configuration again</source>
        <translation>reading the configuration again</translation>
    </message>
    <message>
        <source>publishing everything offline</source>
        <translation>publishing everything offline</translation>
    </message>
    <message>
        <source>broker connected; %1 of %2 modules online</source>
        <translation>broker connected; %1 of %2 modules online</translation>
    </message>
    <message>
        <source>broker not connected; %1 of %2 modules online</source>
        <translation>broker not connected; %1 of %2 modules online</translation>
    </message>
    <message>
        <source>%1: %2: port %3 plus shard %4 is past 65535</source>
        <translation>%1: %2: port %3 plus shard %4 is past 65535</translation>
    </message>
    <message>
        <source>goes without broker.host and broker.port</source>
        <translation>goes without broker.host and broker.port</translation>
    </message>
    <message>
        <source>must be a list of &quot;HOST:PORT&quot; (or &quot;HOST&quot;)</source>
        <translation>must be a list of &quot;HOST:PORT&quot; (or &quot;HOST&quot;)</translation>
    </message>
    <message>
        <source>holds more than %1 brokers</source>
        <translation>holds more than %1 brokers</translation>
    </message>
    <message>
        <source>must be a string &quot;HOST:PORT&quot; (or &quot;HOST&quot;)</source>
        <translation>must be a string &quot;HOST:PORT&quot; (or &quot;HOST&quot;)</translation>
    </message>
    <message>
        <source>port %1 is not from 1 to 65535</source>
        <translation>port %1 is not from 1 to 65535</translation>
    </message>
    <message>
        <source>cannot reach the broker at %1: %2</source>
        <translation>cannot reach the broker at %1: %2</translation>
    </message>
    <message>
        <source>connected to the broker at %1</source>
        <translation>connected to the broker at %1</translation>
    </message>
    <message>
        <source>must be an absolute path</source>
        <translation>must be an absolute path</translation>
    </message>
    <message>
        <source>journal in %1: %2 events to publish</source>
        <translation>journal in %1: %2 events to publish</translation>
    </message>
    <message>
        <source>journal: %1 events of modules not watched here dropped</source>
        <translation>journal: %1 events of modules not watched here dropped</translation>
    </message>
    <message>
        <source>journal: larger than journal_mb, its %1 oldest events dropped</source>
        <translation>journal: larger than journal_mb, its %1 oldest events dropped</translation>
    </message>
    <message>
        <source>the journal: %1; events wait in memory until it can be written again</source>
        <translation>the journal: %1; events wait in memory until it can be written again</translation>
    </message>
    <message>
        <source>the journal is written again: %1 waiting events</source>
        <translation>the journal is written again: %1 waiting events</translation>
    </message>
    <message>
        <source>reload: state_dir and journal_mb apply at the next start</source>
        <translation>reload: state_dir and journal_mb apply at the next start</translation>
    </message>
    <message>
        <source>is no input: inputs are 0 to %1</source>
        <translation>is no input: inputs are 0 to %1</translation>
    </message>
    <message>
        <source>%1 of module %2, input %3, is not a device class of Home Assistant&apos;s binary sensors (%4)</source>
        <translation>%1 of module %2, input %3, is not a device class of Home Assistant&apos;s binary sensors (%4)</translation>
    </message>
    <message>
        <source> is none of &quot;topics&quot;, &quot;json&quot; and &quot;both&quot;</source>
        <translation> is none of &quot;topics&quot;, &quot;json&quot; and &quot;both&quot;</translation>
    </message>
    <message>
        <source>Home Assistant&apos;s configs of the earlier run are emptied: they were %1</source>
        <translation>Home Assistant&apos;s configs of the earlier run are emptied: they were %1</translation>
    </message>
    <message>
        <source>Home Assistant&apos;s rediscovery is complete</source>
        <translation>Home Assistant&apos;s rediscovery is complete</translation>
    </message>
    <message>
        <source>reload: Home Assistant discovery under %1, %2</source>
        <translation>reload: Home Assistant discovery under %1, %2</translation>
    </message>
    <message>
        <source>reload: at most %1 messages a second</source>
        <translation>reload: at most %1 messages a second</translation>
    </message>
    <message>
        <source>reload: output is now %1</source>
        <translation>reload: output is now %1</translation>
    </message>
    <message>
        <source>%1: command id %2 seen again on %3: answered from the first, not carried out</source>
        <translation>%1: command id %2 seen again on %3: answered from the first, not carried out</translation>
    </message>
    <message>
        <source>shard %1/%2 of %3 modules, as %4; the live shards share them</source>
        <translation>shard %1/%2 of %3 modules, as %4; the live shards share them</translation>
    </message>
    <message>
        <source>reload: fleet.takeover applies at the next start</source>
        <translation>reload: fleet.takeover applies at the next start</translation>
    </message>
    <message>
        <source>shard %1/%2 is %3</source>
        <translation>shard %1/%2 is %3</translation>
    </message>
    <message>
        <source>the broker says this shard is offline; announcing it again</source>
        <translation>the broker says this shard is offline; announcing it again</translation>
    </message>
    <message>
        <source>shards live: %1</source>
        <translation>shards live: %1</translation>
    </message>
    <message>
        <source>%1 modules watched here: %2 taken from other shards, %3 handed to them</source>
        <translation>%1 modules watched here: %2 taken from other shards, %3 handed to them</translation>
    </message>
    <message>
        <source>%1 modules let go until the live shards are known again</source>
        <translation>%1 modules let go until the live shards are known again</translation>
    </message>
    <message>
        <source>; %1 wait for the shard that has them to let them go</source>
        <translation>; %1 wait for the shard that has them to let them go</translation>
    </message>
</context>
<context>
    <name>LogMemo</name>
    <message>
        <source>(%1 earlier entries removed)</source>
        <translation>(%1 earlier entries removed)</translation>
    </message>
</context>
<context>
    <name>LogText</name>
    <message>
        <source>Получен ответ на проверку связи</source>
        <translation>Link check answered</translation>
    </message>
    <message>
        <source>Тип модуля</source>
        <translation>Module type</translation>
    </message>
    <message>
        <source>Тип модуля (ver.%1): %2</source>
        <translation>Module type (ver.%1): %2</translation>
    </message>
    <message>
        <source>Серийный номер изделия</source>
        <translation>Serial number</translation>
    </message>
    <message>
        <source>Серийный номер изделия: %1</source>
        <translation>Serial number: %1</translation>
    </message>
    <message>
        <source>Получена неизвестная команда</source>
        <translation>Unknown command received</translation>
    </message>
    <message>
        <source>Настройки входа установлены</source>
        <translation>Input options set</translation>
    </message>
    <message>
        <source>Изменилось состояние входа %1: %2</source>
        <translation>Input %1 changed state: %2</translation>
    </message>
    <message>
        <source>Состояние входов 0(%1) 1(%2) 2(%3) 3(%4)</source>
        <translation>Input states 0(%1) 1(%2) 2(%3) 3(%4)</translation>
    </message>
    <message>
        <source>Считыватель Hamet</source>
        <translation>Hamet reader</translation>
    </message>
    <message>
        <source>REC: %1</source>
        <translation>REC: %1</translation>
    </message>
    <message>
        <source>SEND [%1]: %2</source>
        <translation>SEND [%1]: %2</translation>
    </message>
</context>
<context>
    <name>ModuleLink</name>
    <message>
        <source>Connect to %1...</source>
        <translation>Connect to %1...</translation>
    </message>
    <message>
        <source>Disconnect from %1...</source>
        <translation>Disconnect from %1...</translation>
    </message>
</context>
<context>
    <name>Sim</name>
    <message>
        <source>%1 takes a number from %2 to %3, not &apos;%4&apos;</source>
        <translation>%1 takes a number from %2 to %3, not &apos;%4&apos;</translation>
    </message>
    <message>
        <source>--listen takes HOST:PORT with a numeric address, not &apos;%1&apos;</source>
        <translation>--listen takes HOST:PORT with a numeric address, not &apos;%1&apos;</translation>
    </message>
    <message>
        <source>--module-version takes V.M (0..65535 and 0..255), not &apos;%1&apos;</source>
        <translation>--module-version takes V.M (0..65535 and 0..255), not &apos;%1&apos;</translation>
    </message>
    <message>
        <source>--silent takes hex codes separated by commas, not &apos;%1&apos;</source>
        <translation>--silent takes hex codes separated by commas, not &apos;%1&apos;</translation>
    </message>
    <message>
        <source>--replay-speed takes a factor from 0.01 to 1000, not &apos;%1&apos;</source>
        <translation>--replay-speed takes a factor from 0.01 to 1000, not &apos;%1&apos;</translation>
    </message>
    <message>
        <source>unknown option &apos;%1%2&apos; (see --help)</source>
        <translation>unknown option &apos;%1%2&apos; (see --help)</translation>
    </message>
    <message>
        <source>option %1 takes no value</source>
        <translation>option %1 takes no value</translation>
    </message>
    <message>
        <source>option %1 needs a value</source>
        <translation>option %1 needs a value</translation>
    </message>
    <message>
        <source>unknown option &apos;%1&apos; (see --help)</source>
        <translation>unknown option &apos;%1&apos; (see --help)</translation>
    </message>
    <message>
        <source>--modules %1 from port %2 would go past port 65535</source>
        <translation>--modules %1 from port %2 would go past port 65535</translation>
    </message>
    <message>
        <source>--listen takes HOST:PORT with a numeric address, not &apos;%1&apos; in &apos;%2&apos;</source>
        <translation>--listen takes HOST:PORT with a numeric address, not &apos;%1&apos; in &apos;%2&apos;</translation>
    </message>
    <message>
        <source>--listen names %1 addresses for %2 modules; each needs one at least</source>
        <translation>--listen names %1 addresses for %2 modules; each needs one at least</translation>
    </message>
    <message>
        <source>--listen: %1 modules from %2:%3 would go past port 65535</source>
        <translation>--listen: %1 modules from %2:%3 would go past port 65535</translation>
    </message>
    <message>
        <source>--listen names %1 twice, with ports that overlap</source>
        <translation>--listen names %1 twice, with ports that overlap</translation>
    </message>
</context>
<context>
    <name>TForm1</name>
    <message>
        <source>Management software module Brimal-1
brimal-terminal %1
Qt 6 edition for %2

To control the operation of the module 
(4 inputs) must be installed with it TCP / 
IP socket connection. This module acts 
as a socket server and the software as 
the client socket. Once the connection is 
established through socket, yellow LED 
&quot;Connection&quot;.

The packet with the event of an input closing or opening comes by itself, without a request. The module is set up from a web browser at its address, on a settings page behind a login; the default user and password can be changed there.</source>
        <translation>Management software module Brimal-1
brimal-terminal %1
Qt 6 edition for %2

To control the operation of the module 
(4 inputs) must be installed with it TCP / 
IP socket connection. This module acts 
as a socket server and the software as 
the client socket. Once the connection is 
established through socket, yellow LED 
&quot;Connection&quot;.

The packet with the event of an input closing or opening comes by itself, without a request. The module is set up from a web browser at its address, on a settings page behind a login; the default user and password can be changed there.</translation>
    </message>
    <message>
        <source>  qelt_Терминал для Ethernet-модулей Brimal1 (Grenlo, Zazi)</source>
        <translation>  qelt_Terminal for Brimal1 Ethernet modules (Grenlo, Zazi)</translation>
    </message>
    <message>
        <source>Основные</source>
        <translation>Main</translation>
    </message>
    <message>
        <source>About</source>
        <translation>About</translation>
    </message>
    <message>
        <source>Connection</source>
        <translation>Connection</translation>
    </message>
    <message>
        <source>Last command sent</source>
        <translation>Last command sent</translation>
    </message>
    <message>
        <source>automatic (every 2000 ms)</source>
        <translation>automatic (every 2000 ms)</translation>
    </message>
    <message>
        <source>manual</source>
        <translation>manual</translation>
    </message>
    <message>
        <source>0x01 (check if a connection)</source>
        <translation>0x01 (check if a connection)</translation>
    </message>
    <message>
        <source>0x02 (reboot the module)</source>
        <translation>0x02 (reboot the module)</translation>
    </message>
    <message>
        <source>0x03 (request type of module)</source>
        <translation>0x03 (request type of module)</translation>
    </message>
    <message>
        <source>0x04 (request serial number)</source>
        <translation>0x04 (request serial number)</translation>
    </message>
    <message>
        <source>response module...</source>
        <translation>response module...</translation>
    </message>
    <message>
        <source>Response log</source>
        <translation>Response log</translation>
    </message>
    <message>
        <source>IP modul:</source>
        <translation>IP modul:</translation>
    </message>
    <message>
        <source>Port:</source>
        <translation>Port:</translation>
    </message>
    <message>
        <source>IP modul</source>
        <translation>IP modul</translation>
    </message>
    <message>
        <source>Port</source>
        <translation>Port</translation>
    </message>
    <message>
        <source> Processing </source>
        <translation> Processing </translation>
    </message>
    <message>
        <source>on</source>
        <translation>on</translation>
    </message>
    <message>
        <source>off</source>
        <translation>off</translation>
    </message>
    <message>
        <source>0x30 (set options input)</source>
        <translation>0x30 (set options input)</translation>
    </message>
    <message>
        <source>0x31 (get options input)</source>
        <translation>0x31 (get options input)</translation>
    </message>
    <message>
        <source>0x32 (get status inputs)</source>
        <translation>0x32 (get status inputs)</translation>
    </message>
    <message>
        <source>запрос для Brimal1...</source>
        <translation>request for Brimal1...</translation>
    </message>
    <message>
        <source>Input command</source>
        <translation>Input command</translation>
    </message>
    <message>
        <source>Number input:</source>
        <translation>Number input:</translation>
    </message>
    <message>
        <source>Duration bouncing * 20ms:</source>
        <translation>Duration bouncing * 20ms:</translation>
    </message>
    <message>
        <source>Number input</source>
        <translation>Number input</translation>
    </message>
    <message>
        <source>Duration bouncing * 20ms</source>
        <translation>Duration bouncing * 20ms</translation>
    </message>
    <message>
        <source>Photograph of the module</source>
        <translation>Photograph of the module</translation>
    </message>
</context>
<context>
    <name>Terminal</name>
    <message>
        <source>one ADDRESS[:PORT] at most</source>
        <translation>one ADDRESS[:PORT] at most</translation>
    </message>
    <message>
        <source>&apos;%1&apos; is not ADDRESS[:PORT] (PORT %2..%3)</source>
        <translation>&apos;%1&apos; is not ADDRESS[:PORT] (PORT %2..%3)</translation>
    </message>
</context>
</TS>
