#pragma once

// What the link tests share: a link with a fixed clock, its outputs recorded
// in the order they came, and the exception display replaced by a recorder.

#include "link/errors.h"
#include "link/module_link.h"
#include "support/loopback_peer.h"

#include <QStringList>

namespace brimal::test {

inline constexpr protocol::LocalTime kFixedTime{2024, 3, 5, 14, 3, 7, 125};

struct RecordedLink {
    link::ModuleLink link;
    QStringList panel0;  // connection texts
    QStringList panel1;  // SEND status texts
    QStringList entries; // log entries
    QStringList events;  // all of the above, tagged, in order
    QStringList errorBoxes;
    ExceptionDisplay previousDisplay;

    RecordedLink() {
        link.setClock([] { return kFixedTime; });
        QObject::connect(&link, &link::ModuleLink::connectionText, &link, [this](const QString& t) {
            panel0 << t;
            events << "panel0:" + t;
        });
        QObject::connect(&link, &link::ModuleLink::sendStatus, &link, [this](const QString& t) {
            panel1 << t;
            events << "panel1:" + t;
        });
        QObject::connect(&link, &link::ModuleLink::logEntry, &link, [this](const QString& t) {
            entries << t;
            events << "log";
        });
        previousDisplay = setExceptionDisplay([this](const QString& text) { errorBoxes << text; });
    }
    ~RecordedLink() { setExceptionDisplay(previousDisplay); }
};

// Up as the operator sees it: the connect text, with the peer's name, is shown.
// (The connection itself is usable earlier, while the name is looked up.)
inline bool connectTextShown(const RecordedLink& rec) {
    return !rec.panel0.isEmpty() && rec.panel0.last().startsWith("Connect to ");
}

inline link::Endpoint endpointOf(const LoopbackPeer& peer) {
    return {peer.host(), peer.port()};
}

} // namespace brimal::test
