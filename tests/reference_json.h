#pragma once

// The regulator's numbers as tools/reference/identify_ref.py reads them: the gains under
// their JSON names and the limits the law needs.

#include "session/gain_vocabulary.h"

#include <QJsonObject>

namespace referencejson {

inline QJsonObject gainsJson(const velmor::ControllerGains &g)
{
    QJsonObject json = velmor::gainsJson(g);
    json.insert(QStringLiteral("deadband"), g.deadband);
    json.insert(QStringLiteral("max_output"), g.maxOutput);
    json.insert(QStringLiteral("max_fault"), g.maxFault);
    return json;
}

} // namespace referencejson
