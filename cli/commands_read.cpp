/*
 * Reads the parameters from the controller and prints them as text or JSON; an incomplete listing
 * is still printed, and its missing names then decide the exit status.
 */
#include "cli/cli.h"
#include "cli/command.h"
#include "cli/listing.h"
#include "cli/output.h"

namespace velmor::cli {

int readCommand(const Context &ctx)
{
    Controller controller;
    ServoParams params;
    if (const int status = openPort(controller, ctx))
        return status;
    if (const int status = readListing(controller, ctx, params))
        return status;
    if (ctx.isSet("json"))
        printJson(ctx.out, listedJson(params));
    else
        printListing(ctx, params);
    return missingNames(params).isEmpty() ? ExitOk : incompleteListing(ctx, params);
}

} // namespace velmor::cli
