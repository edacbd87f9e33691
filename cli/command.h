#pragma once

#include "analysis/gain_design.h"
#include "serial/connection.h"
#include "session/step_run.h"

#include <QCommandLineParser>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTextStream>

// The command table: every command with its options and handler. --help is generated from it,
// and every option value is checked against it before a handler runs, so a handler starts
// with values it may use as they are.

namespace velmor::cli {

/// A file the command writes after its transaction; checked before the port is opened.
enum class Target { None, Csv, Session };

struct OptionSpec {
    const char *name;    ///< without the leading "--"
    const char *value;   ///< placeholder for --help; nullptr for a flag
    QString description; ///< one paragraph for --help
    QString range;       ///< the allowed values, as --help and a refusal name them; empty: any
    bool (*accepts)(const QString &value) = nullptr; ///< nullptr: any value
    const char *defaultValue = nullptr;              ///< what value() gives when not set
    bool required = false;
    Target target = Target::None;
};

struct Context;

struct Command {
    const char *name;
    const char *arguments; ///< positional synopsis for --help, "" for none
    int minArguments;
    int maxArguments; ///< -1: no limit
    QString summary;
    bool usesPort; ///< takes --port and the line settings
    QList<OptionSpec> options;
    int (*handler)(const Context &);
};

/// All commands, in --help order.
const QList<Command> &commands();
const Command *findCommand(const QString &name);
/// --port and the line settings, which every command that uses the port takes.
const QList<OptionSpec> &portOptions();

/// A limit of step: the run fails when the metric's magnitude is above the option's value.
struct Threshold {
    const char *option;
    const char *value; ///< placeholder for --help
    Metric metric;
};
const QList<Threshold> &stepThresholds();

/// What a handler gets: the checked command line and where to print.
struct Context {
    const Command &command;
    const QCommandLineParser &parser;
    QStringList arguments; ///< after the command word
    QString port;
    LineSettings line;
    QTextStream &out;
    QTextStream &err;

    bool isSet(const char *option) const;
    /// The option's value, or its default when not given.
    QString value(const char *option) const;
    /// Only for options whose accepts() took the text as an integer.
    int32_t intValue(const char *option) const;
    double numberValue(const char *option) const;

    /// Prints "velmor-cli: message" and returns status.
    int fail(int status, const QString &message) const;
    void note(const QString &message) const;
    /// A usage error: one line, and where to read more.
    int usage(const QString &message) const;
};

// Handlers, one file each (commands_NAME.cpp).
int readCommand(const Context &ctx);
int writeCommand(const Context &ctx);
int pollCommand(const Context &ctx);
/// The header of poll's CSV, one row per poll.
inline constexpr char PollCsvColumns[] = "k,error,output,seconds";
int stepCommand(const Context &ctx);
int runsCommand(const Context &ctx);
int tuneCommand(const Context &ctx);
/// A tuning's budget: 2 to 100 step tests.
bool isTuneBudget(const QString &text);
int suggestCommand(const Context &ctx);
/// The suggestion as a table, one row per candidate (suggest, step --suggest).
void printSuggestion(QTextStream &out, const GainSuggestion &suggestion);

} // namespace velmor::cli
