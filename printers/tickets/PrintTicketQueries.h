// A printer's print capabilities and default print ticket as text, through the print-ticket
// provider binding, and the device mode the ticket is converted from.
#pragma once

#include <string>
#include <vector>

#include "platform/print/PrintTicketApi.h"
#include "platform/text/WinTypes.h"

class CPTWrapper;

bool GetPrintCapabilities(CPTWrapper& wrapper, const std::string& printer, std::string& xml);
// The printer's default device mode converted to a job-scope print ticket.
bool GetUserPrintTicket(CPTWrapper& wrapper, const std::string& printer, std::string& xml);
// The printer's default device mode; false (logged) when it cannot be had or is shorter than a
// device mode's public part.
bool GetDevModeForPrinter(const std::string& printer, std::vector<BYTE>& devMode);
// Decodes exactly the bytes the provider wrote and releases the stream; false (with `errorText`
// logged when given) when the stream holds nothing.
bool StreamToText(CPTWrapper& wrapper, PTStream& stream, const std::string& errorText, std::string& out);
