#pragma once

#include "session/controller.h"

#include <QJsonObject>
#include <QStringList>

// Opening the port and the settings listing, as every command that talks to the controller
// needs them.

namespace velmor::cli {

struct Context;

/// Opens the port; ExitOk or, with the reason printed, ExitError.
int openPort(Controller &controller, const Context &ctx);
/// Reads the settings; a listing without any setting is no reply.
int readListing(Controller &controller, const Context &ctx, ServoParams &params,
                const QString &what = QStringLiteral("settings listing"));
QStringList missingNames(const ServoParams &params);
int incompleteListing(const Context &ctx, const ServoParams &params);

/// The keys a listing carried, as read --json prints them.
QJsonObject listedJson(const ServoParams &params);
/// A listed value as the command line names it (x2 / x4 for the encoder).
QString listedText(const ServoParams &params, SettingKey key);
/// "name value" per listed key.
void printListing(const Context &ctx, const ServoParams &params);

} // namespace velmor::cli
